#pragma once

// check_for_updates and install_update over a given updater (or the reason
// none could be made), so tests and the probe program drive the same steps
// the page's commands run.

#include <expected>
#include <string>

#include "tavoku/app/command.hpp"
#include "update_client.hpp"

namespace tavoku::app::update {

using UpdaterOrError = std::expected<Updater, std::string>;

CommandResult check_for_updates(const UpdaterOrError& updater);

// On success restarts into the new program and does not return; returns
// only with an error text.
CommandResult install_update(const UpdaterOrError& updater, EventSink& events);

}  // namespace tavoku::app::update
