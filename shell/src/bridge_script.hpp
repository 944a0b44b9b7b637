#pragma once

#include <string>

namespace tavoku::shell {

// The page's side of the bridge: window.__TAVOKU__ with invoke(cmd, args)
// returning a promise of the result, and listen(event, handler) returning a
// promise of an unlisten function. `transport` is a JS expression for an
// object with send(text); replies and events come back through
// window.__TAVOKU_DELIVER__(message).
std::string bridge_script(const std::string& transport);

// Transports of the window and of the development server.
std::string webkit_transport();
std::string websocket_transport();

}  // namespace tavoku::shell
