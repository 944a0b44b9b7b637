#include "tavoku/app/startup.hpp"

#include <cstdlib>
#include <memory>
#include <string_view>

#include "tavoku/app/build_settings.hpp"
#include "tavoku/core/debug_log.hpp"
#include "tavoku/core/hex.hpp"
#include "tavoku/core/log.hpp"
#include "tavoku/core/utf8.hpp"
#include "web_address.hpp"

namespace tavoku::app {
namespace {

constexpr std::string_view kTarget = "tavoku_desktop";

// Debug and above for our own modules, info and above for the network
// stack except its local discovery, which is worth seeing at debug.
constexpr std::string_view kFixedDirectives[] = {"tavoku=debug", "tavoku_p2p=info",
                                                 "tavoku_p2p::mdns=debug"};

const char* env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && core::is_valid_utf8(value) ? value : nullptr;
}

// The local (not roaming) application-data folder: LOCALAPPDATA where it is
// set, else the user's data folder ($XDG_DATA_HOME or ~/.local/share).
std::optional<std::filesystem::path> local_data_folder() {
  if (const char* local = env_text("LOCALAPPDATA"); local && *local) return local;
  if (const char* xdg = env_text("XDG_DATA_HOME"); xdg && *xdg == '/') return xdg;
  if (const char* home = env_text("HOME"); home && *home) {
    return std::filesystem::path(home) / ".local" / "share";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> install_logging(std::FILE* console) {
  namespace log = core::log;
  std::vector<std::string> ignored;
  auto filter = log::build_filter(std::getenv(kLogFilterVariable), kFixedDirectives, &ignored);
  if (!filter) return "invalid built-in log filter directive";
  const char* no_color = std::getenv("NO_COLOR");
  const bool colour = no_color == nullptr || no_color[0] == '\0';
  std::vector<std::unique_ptr<log::Sink>> sinks;
  sinks.push_back(std::make_unique<log::ConsoleSink>(console, colour));
  sinks.push_back(std::make_unique<log::DebugLogSink>(log::debug_log()));
  if (!log::install(std::make_unique<log::Logger>(std::move(*filter), std::move(sinks)))) {
    return "failed to set global default subscriber";
  }
  for (const auto& directive : ignored) {
    TLOG(WARN, kTarget, "ignoring invalid log filter directive", {{"directive", directive}});
  }
  return std::nullopt;
}

std::string resolve_registry_url() {
  if (const char* url = env_text(kRegistryVariable)) return url;
  return kBuiltinRegistryUrl;
}

std::optional<std::string> registry_address_refusal(std::string_view url) {
  switch (check_web_address(url)) {
    case WebAddress::kAllowed:
      return std::nullopt;
    case WebAddress::kNotUrl:
      return "the registry address is not a URL";
    case WebAddress::kNotHttp:
      return "the registry address must start with https://";
    case WebAddress::kPlainHttpElsewhere:
      break;
  }
  return "plain http is allowed only for a registry on this machine; use https://";
}

std::filesystem::path user_store_path(const core::PublicKey& public_key) {
  namespace fs = std::filesystem;
  fs::path base;
  const char* custom = env_text("TAVOKU_DATA_DIR");
  if (custom != nullptr && *custom != '\0' &&
      std::string_view(custom).find("..") == std::string_view::npos) {
    std::error_code ec;
    base = fs::canonical(custom, ec);
    if (ec) base = custom;
  } else {
    if (custom != nullptr) {
      // Set but empty or climbing out with "..". (A NUL cannot reach us
      // through the environment.)
      TLOG(WARN, kTarget, "TAVOKU_DATA_DIR contains invalid path, using default");
    }
    const auto local = local_data_folder();
    base = (local ? *local : fs::path(".")) / "tavoku";
  }
  const fs::path folder = base / "users" / core::to_hex(public_key);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    TLOG(WARN, kTarget, "failed to create data directory " + folder.string() + ": " + ec.message());
  }
  return folder / "messages.db";
}

}  // namespace tavoku::app
