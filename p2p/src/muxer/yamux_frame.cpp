/*
 * Converts frame headers to and from their fixed-size wire form, with multi-byte fields in
 * big-endian order. Payload is the caller's concern.
 */
#include "tavoku/p2p/muxer/yamux_frame.hpp"

namespace tavoku::p2p::yamux {
namespace {

void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t get32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

}  // namespace

// Bytes 0 and 1 hold version and type, 2 and 3 the flags, 4 to 7 the stream id and 8 to 11 the
// length. Flags 0x0102 are written as 01 02.
std::array<std::uint8_t, kHeaderLen> encode_header(const FrameHeader& header) {
  std::array<std::uint8_t, kHeaderLen> out;
  out[0] = header.version;
  out[1] = static_cast<std::uint8_t>(header.type);
  out[2] = static_cast<std::uint8_t>(header.flags >> 8);
  out[3] = static_cast<std::uint8_t>(header.flags);
  put32(out.data() + 4, header.stream_id);
  put32(out.data() + 8, header.length);
  return out;
}

void append_header(core::Bytes& out, const FrameHeader& header) {
  const auto bytes = encode_header(header);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::optional<FrameHeader> parse_header(core::ByteView bytes) {
  // The type byte is checked before the cast below, so a number above 3 from the peer does not
  // become a `FrameType`.
  if (bytes.size() != kHeaderLen || bytes[0] != 0 || bytes[1] > 3) return std::nullopt;
  FrameHeader header;
  header.type = static_cast<FrameType>(bytes[1]);
  header.flags = static_cast<std::uint16_t>((bytes[2] << 8) | bytes[3]);
  header.stream_id = get32(bytes.data() + 4);
  header.length = get32(bytes.data() + 8);
  return header;
}

}  // namespace tavoku::p2p::yamux
