// The tavoku executable. For now it brings up the logging pipeline and
// reports its version; the window and the command bridge build on this.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "tavoku/core/debug_log.hpp"
#include "tavoku/core/log.hpp"

namespace {

constexpr std::string_view kVersion = "0.0.1";
constexpr const char* kLogFilterVariable = "TAVOKU_LOG";

// Debug and above for our own modules, info and above for the network
// stack except its local discovery, which is worth seeing at debug.
constexpr std::string_view kFixedDirectives[] = {"tavoku=debug", "tavoku_p2p=info",
                                                 "tavoku_p2p::mdns=debug"};

bool install_logging() {
  namespace log = tavoku::core::log;
  std::vector<std::string> ignored;
  auto filter = log::build_filter(std::getenv(kLogFilterVariable), kFixedDirectives, &ignored);
  if (!filter) {
    std::fputs("invalid built-in log filter directive\n", stderr);
    return false;
  }
  const char* no_color = std::getenv("NO_COLOR");
  const bool colour = no_color == nullptr || no_color[0] == '\0';
  std::vector<std::unique_ptr<log::Sink>> sinks;
  sinks.push_back(std::make_unique<log::ConsoleSink>(stdout, colour));
  sinks.push_back(std::make_unique<log::DebugLogSink>(log::debug_log()));
  if (!log::install(std::make_unique<log::Logger>(std::move(*filter), std::move(sinks)))) {
    std::fputs("failed to set global default subscriber\n", stderr);
    return false;
  }
  for (const auto& directive : ignored) {
    TLOG(WARN, "tavoku_desktop", "ignoring invalid log filter directive",
         {{"directive", directive}});
  }
  return true;
}

}  // namespace

int main() {
  if (!install_logging()) return EXIT_FAILURE;
  TLOG(INFO, "tavoku_desktop", "Tavoku starting...");
  TLOG(INFO, "tavoku_desktop", "version", {{"version", kVersion}});
  std::printf("Tavoku %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
  return EXIT_SUCCESS;
}
