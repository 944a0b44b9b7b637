#include "headless.hpp"

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

namespace tavoku::shell {
namespace {

// Writes whole lines to stdout from any thread.
class LineWriter final : public app::EventSink {
 public:
  void write(const app::Json& message) {
    const std::string line =
        message.dump(-1, ' ', false, app::Json::error_handler_t::replace) + "\n";
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  void emit(std::string_view event, const app::Json& payload) override {
    app::Json message = app::Json::object();
    message["event"] = event;
    message["payload"] = payload;
    write(message);
  }

 private:
  std::mutex mutex_;
};

}  // namespace

int run_headless(app::AppState& state, const app::CommandTable& table, app::Runtime& runtime) {
  LineWriter out;
  app::Bridge bridge(state, table, runtime, out);
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t in_flight = 0;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    app::Json request = app::Json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object() || !request.contains("cmd") ||
        !request["cmd"].is_string()) {
      app::Json reply = app::Json::object();
      reply["id"] = request.is_object() && request.contains("id") ? request["id"] : app::Json();
      reply["err"] = "invalid request: expected {\"id\":N,\"cmd\":\"...\",\"args\":{...}}";
      out.write(reply);
      continue;
    }
    app::Json id = request.contains("id") ? request["id"] : app::Json();
    app::Json args = request.contains("args") ? request["args"] : app::Json::object();
    {
      std::lock_guard lock(mutex);
      ++in_flight;
    }
    bridge.call(request["cmd"].get<std::string>(), std::move(args),
                [&, id](const app::CommandResult& result) {
                  app::Json reply = app::Json::object();
                  reply["id"] = id;
                  if (result) {
                    reply["ok"] = *result;
                  } else {
                    reply["err"] = result.error();
                  }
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
