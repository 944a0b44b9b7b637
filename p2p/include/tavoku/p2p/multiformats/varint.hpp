#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "tavoku/core/bytes.hpp"

// The multiformats unsigned varint: seven bits per byte, least significant
// group first, high bit set on every byte but the last. At most nine bytes
// (63 bits) and always minimally encoded.
namespace tavoku::p2p::varint {

inline constexpr std::size_t kMaxLen = 9;

// Appends the encoding of value (which must be below 2^63) to out.
void append(core::Bytes& out, std::uint64_t value);
// The number of bytes append writes for value.
std::size_t encoded_len(std::uint64_t value);

enum class Status : std::uint8_t { Ok, Incomplete, Invalid };

struct Decoded {
  Status status;
  std::uint64_t value = 0;
  std::size_t length = 0;  // bytes consumed when Ok
};

// Decodes the varint at the start of input. Incomplete: input ends inside a
// varint shorter than the maximum; Invalid: more than nine bytes, or not
// minimal (a last byte of zero after the first).
Decoded decode(core::ByteView input);

}  // namespace tavoku::p2p::varint
