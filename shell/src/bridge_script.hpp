#pragma once

#include <string>
#include <string_view>

namespace tavoku::shell {

// The page's side of the bridge: window.__TAVOKU__ with invoke(cmd, args)
// returning a promise of the result, and listen(event, handler) returning a
// promise of an unlisten function, and registryUrl, the back end's registry
// address as a plain string. `transport` is a JS expression for an object
// with send(text); replies and events come back through
// window.__TAVOKU_DELIVER__(message).
std::string bridge_script(const std::string& transport, std::string_view registry_url);

// `text` as a JavaScript string literal that stays one literal wherever the
// script ends up, even inside an HTML <script> element.
std::string js_string_literal(std::string_view text);

// Transports of the window and of the development server.
std::string webkit_transport();
std::string websocket_transport();

}  // namespace tavoku::shell
