/*
 * Encodes unsigned integers seven bits at a time, lowest group first, with the top bit marking
 * that more bytes follow.
 */
#include "tavoku/p2p/multiformats/varint.hpp"

namespace tavoku::p2p::varint {

// 300 becomes 0xAC 0x02: the low seven bits 0x2C with the top bit set, then 300 >> 7 = 2.
void append(core::Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

std::size_t encoded_len(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

Decoded decode(core::ByteView input) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (i == kMaxLen) return {Status::Invalid};
    const std::uint8_t byte = input[i];
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      // A zero group after the first byte means the encoder padded the value.
      if (byte == 0 && i > 0) return {Status::Invalid};
      return {Status::Ok, value, i + 1};
    }
  }
  // `Incomplete` tells the caller that more bytes could still finish the value.
  return {input.size() >= kMaxLen ? Status::Invalid : Status::Incomplete};
}

}  // namespace tavoku::p2p::varint
