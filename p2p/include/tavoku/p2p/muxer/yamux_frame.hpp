#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "tavoku/core/bytes.hpp"

// The twelve-byte Yamux frame header: version, type, flags, stream id and
// length, big-endian.
namespace tavoku::p2p::yamux {

inline constexpr std::size_t kHeaderLen = 12;
inline constexpr std::uint32_t kInitialWindow = 256 * 1024;

enum class FrameType : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

namespace flags {
inline constexpr std::uint16_t kSyn = 0x1;
inline constexpr std::uint16_t kAck = 0x2;
inline constexpr std::uint16_t kFin = 0x4;
inline constexpr std::uint16_t kRst = 0x8;
}  // namespace flags

// Go-away codes.
inline constexpr std::uint32_t kNormal = 0;
inline constexpr std::uint32_t kProtocolError = 1;
inline constexpr std::uint32_t kInternalError = 2;

struct FrameHeader {
  std::uint8_t version = 0;
  FrameType type = FrameType::Data;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;
};

std::array<std::uint8_t, kHeaderLen> encode_header(const FrameHeader& header);
void append_header(core::Bytes& out, const FrameHeader& header);
// Parses exactly kHeaderLen bytes; nullopt on an unknown version or type.
std::optional<FrameHeader> parse_header(core::ByteView bytes);

}  // namespace tavoku::p2p::yamux
