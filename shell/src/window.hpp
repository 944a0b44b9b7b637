#pragma once

#include <expected>
#include <optional>
#include <string>

#include "tavoku/app/app_state.hpp"
#include "tavoku/app/command.hpp"

namespace tavoku::shell {

struct WindowOptions {
  // Replaces the entry page (for tests of the bridge) when not empty.
  std::string start_url;
  // Lets a WebDriver service that started the program (WebKitWebDriver,
  // through the web engine's remote inspector) drive the window's page.
  bool automation = false;
};

// The desktop window: GTK 3 with WebKitGTK, the embedded page served under
// tavoku://app with its content security policy, and window.__TAVOKU__
// injected into the page. Returns when the window closes; nullopt when
// there is no display to open it on.
std::optional<int> run_window(app::AppState& state, const app::CommandTable& table,
                              app::Runtime& runtime, const WindowOptions& options);

// The window lives in a module of its own, next to the executable, so that
// the window toolkit and the web engine are mapped only when a window
// opens. Loads it and runs run_window there: the window's exit code,
// nullopt when there is no display, or the text saying why the module
// could not be loaded.
std::expected<std::optional<int>, std::string> run_window_module(app::AppState& state,
                                                                 const app::CommandTable& table,
                                                                 app::Runtime& runtime,
                                                                 const WindowOptions& options);

// The module's file name.
inline constexpr const char* kWindowModuleName = "tavoku-window.so";

}  // namespace tavoku::shell
