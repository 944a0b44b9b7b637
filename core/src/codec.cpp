/*
 * Decodes bools, strings and byte arrays from a Reader, failing with a message on malformed input.
 * Strings and byte arrays both go through get_length, which holds the claimed length against the
 * bytes left before anything is copied. The output value is written only after its checks have
 * passed.
 */
#include "tavoku/core/codec.hpp"

#include "tavoku/core/utf8.hpp"

namespace tavoku::core::codec {

bool Reader::get_length(std::size_t unit_size, std::size_t& length) {
  std::uint64_t n = 0;
  if (!get_int(n)) return false;
  // Compare by division: a forged length near 2^64 must not overflow.
  if (unit_size > 0 && n > remaining() / unit_size) {
    return fail("unexpected end of input: length " + std::to_string(n) + " exceeds the " +
                std::to_string(remaining()) + " bytes left");
  }
  length = static_cast<std::size_t>(n);
  return true;
}

bool Codec<bool>::read(Reader& r, bool& v) {
  std::uint8_t b = 0;
  if (!r.get_int(b)) return false;
  // Refusing other values keeps a single encoding for each bool.
  if (b > 1) return r.fail("invalid bool value " + std::to_string(b) + ", expected 0 or 1");
  v = b == 1;
  return true;
}

bool Codec<std::string>::read(Reader& r, std::string& v) {
  std::size_t n = 0;
  ByteView b;
  if (!r.get_length(1, n) || !r.take(n, b)) return false;
  const std::string_view text = as_text(b);
  if (auto bad = utf8_error_offset(text)) {
    return r.fail("text is not valid UTF-8 (invalid sequence at byte " + std::to_string(*bad) +
                  ")");
  }
  v.assign(text);
  return true;
}

bool Codec<Bytes>::read(Reader& r, Bytes& v) {
  std::size_t n = 0;
  ByteView b;
  if (!r.get_length(1, n) || !r.take(n, b)) return false;
  v.assign(b.begin(), b.end());
  return true;
}

}  // namespace tavoku::core::codec
