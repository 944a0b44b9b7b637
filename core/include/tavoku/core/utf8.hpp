#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tavoku::core {

// Offset of the first byte that does not start a well-formed UTF-8 sequence
// (overlong forms, surrogates and code points above U+10FFFF are refused),
// or nullopt when the whole text is valid.
std::optional<std::size_t> utf8_error_offset(std::string_view text);

inline bool is_valid_utf8(std::string_view text) {
  return !utf8_error_offset(text).has_value();
}

}  // namespace tavoku::core

namespace tavoku::core {

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t utf8_length(std::string_view text);

// The first `count` scalar values of valid UTF-8 text (all of it when it
// has fewer).
std::string_view utf8_prefix(std::string_view text, std::size_t count);

}  // namespace tavoku::core
