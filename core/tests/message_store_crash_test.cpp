// A writer process is killed with SIGKILL at a random moment, several times
// over one store; afterwards every message whose store call had returned
// must be there and intact, and nothing may be damaged.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "log_capture.hpp"
#include "message_store_crash_common.hpp"

extern char** environ;

namespace tavoku::core {
namespace {

using testing_support::LogCapture;
namespace fs = std::filesystem;

struct Round {
  std::set<std::uint64_t> acknowledged;
  bool killed = false;
};

// Reads the numbers the writer reports, one per line, into `round`. Returns
// false at end of input or when the deadline passes.
class AckReader {
 public:
  explicit AckReader(int fd) : fd_(fd) {}

  bool read_some(Round& round, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      round.acknowledged.insert(std::stoull(pending_.substr(0, end)));
      pending_.erase(0, end + 1);
    }
    return true;
  }

 private:
  int fd_;
  std::string pending_;
};

Round run_and_kill(const fs::path& folder, std::uint64_t first, std::size_t kill_after,
                   std::chrono::microseconds extra_delay) {
  Round round;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return round;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  const std::string folder_arg = folder.string();
  const std::string first_arg = std::to_string(first);
  char* argv[] = {const_cast<char*>(TAVOKU_STORE_CRASH_WRITER),
                  const_cast<char*>(folder_arg.c_str()), const_cast<char*>(first_arg.c_str()),
                  nullptr};
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, TAVOKU_STORE_CRASH_WRITER, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    ADD_FAILURE() << "cannot start " << TAVOKU_STORE_CRASH_WRITER;
    return round;
  }

  AckReader reader(fds[0]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (round.acknowledged.size() < kill_after && reader.read_some(round, deadline)) {
  }
  std::this_thread::sleep_for(extra_delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  round.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  // Whatever the writer reported before it died is still in the pipe.
  const auto drain_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (reader.read_some(round, drain_deadline)) {
  }
  ::close(fds[0]);
  return round;
}

TEST(MessageStoreCrashTest, KeepsEveryReturnedWriteWhenTheWriterIsKilled) {
  char tmpl[] = "/tmp/tavoku-store-crash-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path folder = fs::path(tmpl) / "messages.db";

  std::mt19937_64 rng(std::random_device{}());
  std::set<std::uint64_t> acknowledged;
  std::uint64_t next_first = 0;
  for (int i = 0; i < 4; ++i) {
    const std::size_t kill_after = std::uniform_int_distribution<std::size_t>(1, 300)(rng);
    const std::chrono::microseconds delay(std::uniform_int_distribution<int>(0, 3000)(rng));
    Round round = run_and_kill(folder, next_first, kill_after, delay);
    ASSERT_TRUE(round.killed) << "the writer stopped on its own in round " << i;
    ASSERT_FALSE(round.acknowledged.empty()) << "round " << i;
    acknowledged.insert(round.acknowledged.begin(), round.acknowledged.end());
    // The message in flight at the kill may or may not have landed; the next
    // round writes it again either way.
    next_first = *round.acknowledged.rbegin() + 1;
  }

  auto& log = LogCapture::get();
  log.clear();
  auto store = MessageStore::open(folder, crash_test::storage_key());
  ASSERT_TRUE(store.has_value()) << store.error();
  auto loaded = store->load_messages(crash_test::peer(), 1'000'000);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  for (const auto& line : log.lines("tavoku_core::storage")) {
    EXPECT_FALSE(line.starts_with("WARN")) << line;
  }

  std::set<std::uint64_t> present;
  for (const auto& r : *loaded) {
    const std::uint64_t index = r.timestamp_ms - crash_test::kFirstTimestampMs;
    EXPECT_EQ(r, crash_test::record(index)) << "message " << index << " is damaged";
    present.insert(index);
  }
  for (const std::uint64_t index : acknowledged) {
    EXPECT_TRUE(present.contains(index))
        << "message " << index << " was reported stored but is lost";
  }
  // At most the one message in flight per round may have landed unreported.
  EXPECT_LE(present.size(), acknowledged.size() + 4);

  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace tavoku::core
