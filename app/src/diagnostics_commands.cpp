// The debug log and the version, for the diagnostics panel.

#include "tavoku/app/command.hpp"
#include "tavoku/app/version.hpp"
#include "tavoku/core/debug_log.hpp"

namespace tavoku::app {
namespace {

CommandResult get_debug_logs(CommandContext&, const Json&) {
  Json out = Json::array();
  for (const auto& entry : core::log::debug_log().snapshot()) {
    Json e = Json::object();
    e["timestamp"] = entry.timestamp;
    e["level"] = entry.level;
    e["target"] = entry.target;
    e["message"] = entry.message;
    out.push_back(std::move(e));
  }
  return out;
}

CommandResult clear_debug_logs(CommandContext&, const Json&) {
  core::log::debug_log().clear();
  return nullptr;
}

CommandResult get_app_version(CommandContext&, const Json&) {
  return std::string(app_version());
}

}  // namespace

void add_diagnostics_commands(CommandTable& table) {
  table.add({"get_debug_logs", {}, SyncHandler(get_debug_logs)});
  table.add({"clear_debug_logs", {}, SyncHandler(clear_debug_logs)});
  table.add({"get_app_version", {}, SyncHandler(get_app_version)});
}

}  // namespace tavoku::app
