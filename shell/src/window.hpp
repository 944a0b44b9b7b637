#pragma once

#include <optional>
#include <string>

#include "tavoku/app/app_state.hpp"
#include "tavoku/app/command.hpp"

namespace tavoku::shell {

// The desktop window: GTK 3 with WebKitGTK, the embedded page served under
// tavoku://app with its content security policy, and window.__TAVOKU__
// injected into the page. `start_url` replaces the entry
// page (for tests of the bridge). Returns when the window closes; nullopt
// when there is no display to open it on.
std::optional<int> run_window(app::AppState& state, const app::CommandTable& table,
                              app::Runtime& runtime, const std::string& start_url);

}  // namespace tavoku::shell
