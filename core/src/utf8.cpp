/*
 * Checks UTF-8 and counts or cuts text by code points. The checker returns the byte offset at
 * which the first malformed sequence starts, or nothing for valid or empty text. Counting and
 * cutting do no checking: they take each byte that is not a continuation byte as the start of a
 * code point.
 */
#include "tavoku/core/utf8.hpp"

#include <cstdint>

namespace tavoku::core {

std::optional<std::size_t> utf8_error_offset(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
    if (b >= 0xc2 && b <= 0xdf) {
      len = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      len = 3;
      if (b == 0xe0)
        lo = 0xa0;  // overlong
      else if (b == 0xed)
        hi = 0x9f;  // UTF-16 surrogates
    } else if (b >= 0xf0 && b <= 0xf4) {
      len = 4;
      if (b == 0xf0)
        lo = 0x90;  // overlong
      else if (b == 0xf4)
        hi = 0x8f;  // above U+10FFFF
    } else {
      return i;
    }
    // A sequence cut off by the end is reported at its lead byte, and the reads below stay in
    // range.
    if (i + len > n) return i;
    if (s[i + 1] < lo || s[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return i;
    }
    i += len;
  }
  return std::nullopt;
}

}  // namespace tavoku::core

namespace tavoku::core {
namespace {

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

}  // namespace

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    n += is_continuation(c) ? 0 : 1;
  return n;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_continuation(text[i])) {
      // The cut falls before a lead byte: "hé!" with count 2 ends at byte 3, after both bytes of
      // é.
      if (seen == count) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

}  // namespace tavoku::core
