// Checking for and installing a new version of the program.

#include "update_commands.hpp"

#include <mutex>

#include "tavoku/core/log.hpp"

namespace tavoku::app {
namespace update {
namespace {

constexpr std::string_view kTarget = "tavoku_desktop";

// Two installs at once would race to rename over the program and restart.
std::mutex install_mutex;

}  // namespace

CommandResult check_for_updates(const UpdaterOrError& updater) {
  TLOG(INFO, kTarget, "Checking for updates...");
  if (!updater) {
    std::string text = "Updater not available: " + updater.error();
    TLOG(ERROR, kTarget, text);
    return command_error(std::move(text));
  }
  const std::string& current = updater->config().current_version;
  auto found = updater->check();
  if (!found) {
    std::string text = "Failed to check for updates: " + found.error();
    TLOG(ERROR, kTarget, text);
    return command_error(std::move(text));
  }
  Json result = Json::object();
  if (!*found) {
    TLOG(INFO, kTarget, "No updates available, current version: " + current);
    result["available"] = false;
    result["version"] = nullptr;
    result["current_version"] = current;
    result["body"] = nullptr;
    return result;
  }
  const Manifest& manifest = **found;
  TLOG(INFO, kTarget, "Update available: " + current + " -> " + manifest.version);
  result["available"] = true;
  result["version"] = manifest.version;
  result["current_version"] = current;
  result["body"] = manifest.notes ? Json(*manifest.notes) : Json(nullptr);
  return result;
}

CommandResult install_update(const UpdaterOrError& updater, EventSink& events) {
  TLOG(INFO, kTarget, "Installing update...");
  if (!updater) return command_error("Updater not available: " + updater.error());
  auto found = updater->check();
  if (!found) return command_error("Failed to check for updates: " + found.error());
  if (!*found) return command_error("No update available");
  const Manifest& manifest = **found;
  TLOG(INFO, kTarget, "Downloading update version " + manifest.version + "...");

  std::unique_lock lock(install_mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    return command_error("Failed to install update: another update is being installed");
  }
  std::uint64_t downloaded = 0;
  const ChunkCallback on_chunk = [&](std::size_t chunk, std::optional<std::uint64_t> total) {
    downloaded += chunk;
    try {
      events.emit("update-progress", progress_payload(downloaded, total));
    } catch (...) {
      // A page that cannot be told about progress does not stop the update.
    }
  };
  const auto on_downloaded = [] {
    TLOG(INFO, kTarget, "Update downloaded, preparing to install...");
  };
  auto installed = updater->download_and_install(manifest, on_chunk, on_downloaded);
  if (!installed) return command_error("Failed to install update: " + installed.error());
  TLOG(INFO, kTarget, "Update installed, restarting...");
  std::string failure = restart(updater->config().program);
  // The new program is in place but could not be started from here; it
  // runs at the next start.
  return command_error("Failed to install update: " + failure);
}

}  // namespace update

namespace {

CommandResult check_command(CommandContext&, const Json&) {
  return update::check_for_updates(update::builtin_updater());
}

CommandResult install_command(CommandContext& context, const Json&) {
  return update::install_update(update::builtin_updater(), context.events);
}

}  // namespace

// Both wait on the network for up to minutes, so they run on the worker
// pool rather than hold a runtime thread.
void add_update_commands(CommandTable& table) {
  table.add({"check_for_updates", {}, SyncHandler(check_command), true});
  table.add({"install_update", {}, SyncHandler(install_command), true});
}

}  // namespace tavoku::app
