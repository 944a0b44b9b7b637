#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tavoku/core/bytes.hpp"

namespace tavoku::core {

// Standard alphabet (RFC 4648 section 4) with "=" padding.
std::string base64_encode(ByteView bytes);

// Strict decoding: standard alphabet only, padding required, no whitespace,
// and unused bits of the last group must be zero, so every byte string has
// exactly one accepted text. nullopt on anything else.
std::optional<Bytes> base64_decode(std::string_view text);

}  // namespace tavoku::core
