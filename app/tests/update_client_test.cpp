#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>

#include "log_capture.hpp"
#include "recording_sink.hpp"
#include "update_commands.hpp"
#include "update_test_support.hpp"

namespace tavoku::app::update {
namespace {

using namespace testing_support;
using core::testing_support::LogCapture;

std::string manifest(const std::string& version, const std::string& url,
                     const std::string& signature, const char* notes = "\"Release notes\"") {
  return std::string(R"({"version":")") + version + R"(","notes":)" + notes +
         R"(,"pub_date":"2026-12-01T00:00:00Z","platforms":{")" + std::string(platform_key()) +
         R"(":{"url":")" + url + R"(","signature":")" + signature + R"("}}})";
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::get();
    dir_ = fresh_dir("client");
    key_ = make_key(dir_, "release");
    program_ = dir_ / "program";
    write_file(program_, "old program");
    fs::permissions(program_, fs::perms::owner_all);
    package_ = dir_ / "package";
    write_file(package_, "new program " + std::string(300000, 'n'));
  }
  void TearDown() override { fs::remove_all(dir_); }

  Updater updater(const std::string& current = "0.0.1") const {
    Config config;
    config.endpoint = server_.url("/feed");
    config.public_key = *parse_public_key_line(key_.key_line());
    config.current_version = current;
    config.program = program_;
    return Updater(std::move(config));
  }

  // Publishes `package_` as version `version`, signed with `key`.
  void publish(const std::string& version, const KeyPair& key, Reply package_reply = {}) {
    const std::string signature = b64(sign(key, package_));
    if (package_reply.body.empty()) package_reply.body = read_file(package_);
    server_.set("/package", package_reply);
    server_.set("/feed", {200, manifest(version, server_.url("/package"), signature)});
  }

  // The files beside the program: only the program itself and the test's.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      if (name.find(".update-") != std::string::npos) out.push_back(name);
    }
    return out;
  }

  TestServer server_;
  fs::path dir_;
  KeyPair key_;
  fs::path program_, package_;
};

TEST_F(UpdaterTest, CheckReportsNoUpdateForTheSameOrAnOlderVersion) {
  for (const char* published : {"0.0.1", "0.0.1-rc.1", "0.0.0"}) {
    publish(published, key_);
    LogCapture::get().clear();
    const auto result = check_for_updates(updater("0.0.1"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->dump(),
              R"({"available":false,"version":null,"current_version":"0.0.1","body":null})");
    EXPECT_EQ(LogCapture::get().lines("tavoku_desktop"),
              (std::vector<std::string>{"INFO Checking for updates...",
                                        "INFO No updates available, current version: 0.0.1"}));
  }
}

TEST_F(UpdaterTest, CheckReportsANewerVersionWithItsNotes) {
  publish("0.1.0", key_);
  LogCapture::get().clear();
  auto result = check_for_updates(updater("0.0.1"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(
      result->dump(),
      R"({"available":true,"version":"0.1.0","current_version":"0.0.1","body":"Release notes"})");
  EXPECT_EQ(LogCapture::get().lines("tavoku_desktop"),
            (std::vector<std::string>{"INFO Checking for updates...",
                                      "INFO Update available: 0.0.1 -> 0.1.0"}));

  server_.set("/feed", {200, manifest("0.1.0", "https://x/p", "c2ln", "null")});
  result = check_for_updates(updater("0.0.1"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["body"], nullptr);
}

TEST_F(UpdaterTest, CheckFailuresCarryTheirPrefixAndAreLogged) {
  struct Case {
    const char* what;
    Reply feed;
    std::string error;
  };
  const Case cases[] = {
      {"missing",
       {404, "no"},
       "Failed to check for updates: the update feed answered 404 Not Found"},
      {"not json",
       {200, "<html>"},
       "Failed to check for updates: the manifest is not a JSON object"},
      {"too large",
       {200, "{\"notes\":\"" + std::string(100000, 'x') + "\"}"},
       "Failed to check for updates: the update manifest is larger than 65536 bytes"},
      {"too large, size unknown",
       {200, std::string(1 << 20, ' '), false},
       "Failed to check for updates: the update manifest is larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    server_.set("/feed", c.feed);
    LogCapture::get().clear();
    const auto result = check_for_updates(updater());
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
    EXPECT_EQ(LogCapture::get().lines("tavoku_desktop").back(), "ERROR " + c.error) << c.what;
  }

  const auto unavailable = check_for_updates(std::unexpected(std::string("no key")));
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error(), "Updater not available: no key");
  EXPECT_EQ(LogCapture::get().lines("tavoku_desktop").back(),
            "ERROR Updater not available: no key");
}

TEST_F(UpdaterTest, CheckGivesUpOnAFeedThatNeverAnswers) {
  // A socket that listens but never accepts: the connection completes in
  // the kernel's backlog and no reply ever comes.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Config config = updater().config();
  config.endpoint = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/feed";
  config.limits.manifest_timeout = std::chrono::milliseconds(1000);
  const auto result = check_for_updates(Updater(config));
  ::close(fd);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with(
      "Failed to check for updates: could not fetch the update manifest: "))
      << result.error();
}

TEST_F(UpdaterTest, InstallsOnlyAVerifiedCompletePackageAndReportsProgress) {
  const std::string body = read_file(package_);
  publish("0.2.0", key_);
  std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
  bool downloaded = false;
  auto found = updater().check();
  ASSERT_TRUE(found && *found);
  const auto installed = updater().download_and_install(
      **found,
      [&](std::size_t n, std::optional<std::uint64_t> total) { chunks.emplace_back(n, total); },
      [&] { downloaded = true; });
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(downloaded);
  EXPECT_EQ(read_file(program_), body);
  EXPECT_EQ(fs::status(program_).permissions(), fs::perms::owner_all);
  std::size_t sum = 0;
  for (const auto& [n, total] : chunks) {
    sum += n;
    EXPECT_EQ(total, body.size());
  }
  EXPECT_EQ(sum, body.size());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(UpdaterTest, AFailedInstallLeavesTheProgramAlone) {
  const std::string body = read_file(package_);
  const KeyPair other = make_key(dir_, "other");
  struct Case {
    const char* what;
    std::function<void()> publish;
    std::string error;
  };
  const std::string good_sig = b64(sign(key_, package_));
  const Case cases[] = {
      {"signed by another key", [&] { publish("0.2.0", other); },
       "Failed to install update: the package was signed with a different key"},
      {"package changed after signing",
       [&] {
         publish("0.2.0", key_);
         std::string changed = body;
         changed[5] ^= 1;
         server_.set("/package", {200, changed});
       },
       "Failed to install update: the package signature does not match"},
      {"truncated download",
       [&] {
         publish("0.2.0", key_, {200, body, true, 1000});
       },
       "Failed to install update: download failed: "},
      {"truncated, size unknown",
       [&] {
         publish("0.2.0", key_, {200, body.substr(0, 1000), false});
       },
       "Failed to install update: the package signature does not match"},
      {"package missing",
       [&] {
         publish("0.2.0", key_, {404, "gone"});
       },
       "Failed to install update: download failed: "},
      {"older version", [&] { publish("0.0.0", key_); }, "No update available"},
      {"plain http elsewhere",
       [&] {
         server_.set("/feed", {200, manifest("0.2.0", "http://example.com/p", good_sig)});
       },
       "Failed to install update: the package address is refused: plain http is allowed only on "
       "this machine"},
      {"signature not base64",
       [&] {
         server_.set("/feed", {200, manifest("0.2.0", server_.url("/package"), "%%")});
       },
       "Failed to install update: the package signature is not base64"},
      {"feed down",
       [&] {
         server_.set("/feed", {500, "x"});
       },
       "Failed to check for updates: the update feed answered 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    c.publish();
    app::testing_support::RecordingSink events;
    const auto result = install_update(updater(), events);
    ASSERT_FALSE(result) << c.what;
    EXPECT_TRUE(result.error().starts_with(c.error)) << c.what << ": " << result.error();
    EXPECT_EQ(read_file(program_), "old program") << c.what;
    EXPECT_TRUE(leftovers().empty()) << c.what;
  }
  app::testing_support::RecordingSink events;
  const auto unavailable = install_update(std::unexpected(std::string("no key")), events);
  EXPECT_EQ(unavailable.error(), "Updater not available: no key");
}

TEST_F(UpdaterTest, RefusesAPackageLargerThanTheCap) {
  publish("0.2.0", key_);
  Config config = updater().config();
  config.limits.max_package = 1000;
  auto found = Updater(config).check();
  ASSERT_TRUE(found && *found);
  for (bool announced : {true, false}) {
    server_.set("/package", {200, read_file(package_), announced});
    const auto installed = Updater(config).download_and_install(**found, {}, {});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "the package is larger than 1000 bytes");
    EXPECT_EQ(read_file(program_), "old program");
    EXPECT_TRUE(leftovers().empty());
  }
}

// ---- the whole path, in a program of its own that updates itself ----------

struct ProbeRun {
  int status;
  std::string output;
};

ProbeRun run_probe(const fs::path& program, const std::string& feed, const std::string& key) {
  const std::string command =
      "timeout 60 '" + program.string() + "' install '" + feed + "' '" + key + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
    out.append(buffer, n);
  const int status = ::pclose(pipe);
  return {WEXITSTATUS(status), out};
}

std::vector<Json> progress_events(const std::string& output) {
  std::vector<Json> out;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("event update-progress ")) {
      out.push_back(Json::parse(line.substr(std::string("event update-progress ").size())));
    }
  }
  return out;
}

class SelfUpdateTest : public UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    fs::copy_file(TAVOKU_UPDATE_PROBE, program_, fs::copy_options::overwrite_existing);
    fs::permissions(program_, fs::perms::owner_all);
  }
  // A new program of exactly `size` bytes that says who it is and what it
  // was started with.
  void make_new_program(std::size_t size) {
    std::string script = "#!/bin/sh\necho \"new program 0.2.0 started with: $*\"\nexit 0\n";
    script += std::string(size - script.size() - 1, '#') + "\n";
    write_file(package_, script);
  }
};

TEST_F(SelfUpdateTest, RestartsIntoTheNewProgramWithTheSameArguments) {
  make_new_program(10'000'000);
  // Packaged and signed the way releases are.
  const fs::path out = dir_ / "release";
  ASSERT_EQ(run(std::string(TAVOKU_SOURCE_DIR) + "/scripts/make-release --version 0.2.0 --key '" +
                key_.secret_file.string() + "' --url '" + server_.url("/package") +
                "' --program '" + package_.string() + "' --out '" + out.string() + "' --platform " +
                std::string(platform_key()) + " --notes 'Faster.'"),
            0);
  server_.set("/feed", {200, read_file(out / "update.json")});
  server_.set("/package", {200, read_file(out / ("tavoku-0.2.0-" + std::string(platform_key())))});
  const auto run = run_probe(program_, server_.url("/feed"), key_.key_line());
  EXPECT_NE(run.output.find("running version 0.0.1\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("new program 0.2.0 started with: install " + server_.url("/feed") +
                            " " + key_.key_line() + "\n"),
            std::string::npos)
      << run.output.substr(0, 2000);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(read_file(program_), read_file(package_));
  const auto events = progress_events(run.output);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().dump(), R"({"downloaded":10000000,"progress":100,"total":10000000})");
  std::uint64_t previous = 0, previous_progress = 0;
  for (const auto& e : events) {
    EXPECT_GT(e["downloaded"].get<std::uint64_t>(), previous);
    EXPECT_EQ(e["total"], 10'000'000);
    EXPECT_GE(e["progress"].get<std::uint64_t>(), previous_progress);
    previous = e["downloaded"].get<std::uint64_t>();
    previous_progress = e["progress"].get<std::uint64_t>();
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SelfUpdateTest, ReportsNullTotalsWhenTheSizeIsUnknown) {
  make_new_program(200'000);
  publish("0.2.0", key_, {200, read_file(package_), false});
  const auto run = run_probe(program_, server_.url("/feed"), key_.key_line());
  EXPECT_NE(run.output.find("new program 0.2.0 started with: install"), std::string::npos)
      << run.output.substr(0, 2000);
  const auto events = progress_events(run.output);
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) {
    EXPECT_EQ(e["total"], nullptr);
    EXPECT_EQ(e["progress"], 0);
  }
  EXPECT_EQ(events.back()["downloaded"], 200'000);
}

TEST_F(SelfUpdateTest, ABadPackageLeavesTheOldProgramRunningAndAnswering) {
  make_new_program(50'000);
  const KeyPair other = make_key(dir_, "other");
  const std::string before = read_file(program_);
  publish("0.2.0", other);
  auto run = run_probe(program_, server_.url("/feed"), key_.key_line());
  EXPECT_NE(run.output.find("error Failed to install update: the package was signed with a "
                            "different key\n"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(read_file(program_), before);
  // Still the old program, and it still runs.
  run = run_probe(program_, server_.url("/feed"), key_.key_line());
  EXPECT_NE(run.output.find("running version 0.0.1\n"), std::string::npos) << run.output;
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace tavoku::app::update
