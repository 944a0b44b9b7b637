#pragma once

#include <string>
#include <string_view>

namespace tavoku::core {

// Renders a text the way diagnostics show texts: inside double quotes, with
// quotes, backslashes and control characters escaped, so a field value can
// never forge the end of a log line or another field.
std::string debug_quote(std::string_view text);
void append_debug_quoted(std::string& out, std::string_view text);

}  // namespace tavoku::core
