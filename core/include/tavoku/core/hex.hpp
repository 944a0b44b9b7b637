#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tavoku/core/bytes.hpp"

namespace tavoku::core {

// Lower-case hexadecimal, two characters per byte.
std::string to_hex(ByteView bytes);

// Accepts upper- and lower-case digits; nullopt on an odd length or any
// character that is not a hex digit.
std::optional<Bytes> from_hex(std::string_view text);

// Decodes exactly N bytes (2N characters); nullopt otherwise.
template <std::size_t N>
std::optional<ByteArray<N>> from_hex_array(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  auto bytes = from_hex(text);
  if (!bytes) return std::nullopt;
  ByteArray<N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace tavoku::core
