#include "headless.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "tavoku/app/bridge_messages.hpp"

namespace tavoku::shell {
namespace {

constexpr std::size_t kMaxLine = app::kMaxRequestBytes;

// Writes whole lines to stdout from any thread.
class LineWriter final : public app::EventSink {
 public:
  void write(const app::Json& message) {
    const std::string line = app::message_text(message) + "\n";
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  void emit(std::string_view event, const app::Json& payload) override {
    write(app::event_message(event, payload));
  }

 private:
  std::mutex mutex_;
};

// Whole lines from standard input, read in large blocks: a request can
// carry a 50 MiB file as base64, and the stream library's line reading
// takes seconds over that. A line longer than any request can be is
// skipped rather than held.
class LineReader {
 public:
  enum class Result { Line, TooLong, End };

  // The next line without its newline. A last line without a newline still
  // counts.
  Result next(std::string& line) {
    line.clear();
    bool too_long = false;
    for (;;) {
      const std::string_view rest(buffer_.data() + start_, buffer_.size() - start_);
      const auto newline = rest.find('\n');
      const std::string_view piece = rest.substr(0, newline);
      if (!too_long && line.size() + piece.size() > kMaxLine) {
        too_long = true;
        line.clear();
        line.shrink_to_fit();
      }
      if (!too_long) line.append(piece);
      if (newline != std::string_view::npos) {
        start_ += newline + 1;
        return too_long ? Result::TooLong : Result::Line;
      }
      buffer_.clear();
      start_ = 0;
      if (eof_) {
        if (too_long) return Result::TooLong;
        return line.empty() ? Result::End : Result::Line;
      }
      buffer_.resize(kBlock);
      const ssize_t n = ::read(STDIN_FILENO, buffer_.data(), kBlock);
      if (n < 0 && errno == EINTR) {
        buffer_.clear();
        continue;
      }
      buffer_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      if (n <= 0) eof_ = true;
    }
  }

 private:
  static constexpr std::size_t kBlock = 1 << 20;
  std::string buffer_;
  std::size_t start_ = 0;
  bool eof_ = false;
};

}  // namespace

int run_headless(app::AppState& state, const app::CommandTable& table, app::Runtime& runtime) {
  // Outlives this function: a background task may still emit an event
  // while the process ends.
  static LineWriter out;
  app::Bridge bridge(state, table, runtime, out);
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t in_flight = 0;

  LineReader input;
  std::string line;
  for (;;) {
    const auto read = input.next(line);
    if (read == LineReader::Result::End) break;
    if (read == LineReader::Result::TooLong) {
      out.write(app::oversized_request_reply());
      continue;
    }
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    {
      std::lock_guard lock(mutex);
      ++in_flight;
    }
    bridge.handle(line, [&](const app::Json& reply) {
      out.write(reply);
      std::lock_guard lock(mutex);
      if (--in_flight == 0) idle.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  idle.wait(lock, [&] { return in_flight == 0; });
  return 0;
}

}  // namespace tavoku::shell
