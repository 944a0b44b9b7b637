#pragma once

#include <cstddef>
#include <string_view>

#include "tavoku/core/dm_manager.hpp"
#include "tavoku/p2p/protocols/identify.hpp"
#include "tavoku/p2p/protocols/request_response.hpp"

// The protocols that make this network this network: the identify text its
// nodes announce and the direct-message protocol (one signed envelope per
// request, an empty acknowledgement as the response).
namespace tavoku::node {

inline constexpr std::string_view kIdentifyProtocolVersion = "/tavoku/id/1.0.0";
inline constexpr std::string_view kDirectMessageProtocol = "/tavoku/dm/1.0.0";

// The largest direct message the node accepts; larger ones are acknowledged
// and dropped, with a warning, without being kept. It is the largest
// message a sender may legitimately build: a file of the largest size
// messaging allows, travelling as base64 text, with the longest text and
// file name, and room for the file's type and the records' framing. A
// smaller limit would drop files the sender was told went out.
inline constexpr std::size_t kMaxAttachmentBase64Bytes = (core::kMaxAttachmentBytes + 2) / 3 * 4;
inline constexpr std::size_t kMessageFramingRoom = 64 * 1024;
inline constexpr std::size_t kMaxMessageBytes = kMaxAttachmentBase64Bytes + core::kMaxContentBytes +
                                                core::kMaxFilenameBytes + kMessageFramingRoom;
static_assert(kMaxMessageBytes == 69'979'051);
// The request limit follows from it: every byte takes at most two encoded
// bytes, and the array header of that length takes five. A smaller limit
// would refuse messages the node accepts, and a sender would believe a
// large file sent that can never arrive.
inline constexpr std::size_t kMaxRequestBytes = 2 * kMaxMessageBytes + 5;
inline constexpr std::size_t kMaxResponseBytes = 10'485'760;
inline constexpr std::size_t kMaxConcurrentStreams = 100;

inline p2p::request_response::Config direct_message_config() {
  p2p::request_response::Config c;
  c.protocol = std::string(kDirectMessageProtocol);
  c.max_request_bytes = kMaxRequestBytes;
  // One byte more than the limit is kept track of by size only: the driver
  // sees the request's size, warns and acknowledges it.
  c.max_kept_bytes = kMaxMessageBytes;
  c.max_response_bytes = kMaxResponseBytes;
  c.request_timeout = std::chrono::seconds(60);
  c.max_concurrent_streams = kMaxConcurrentStreams;
  return c;
}

inline p2p::identify::Config identify_config() {
  p2p::identify::Config c;
  c.protocol_version = std::string(kIdentifyProtocolVersion);
  return c;
}

}  // namespace tavoku::node
