#pragma once

#include <cstddef>
#include <string_view>

#include "tavoku/p2p/protocols/request_response.hpp"

// The direct-message protocol of this network: one signed envelope per
// request, an empty acknowledgement as the response.
namespace tavoku::p2p::direct_messages {

inline constexpr std::string_view kProtocolId = "/tavoku/dm/1.0.0";

// The largest message the node accepts (50 MiB); larger ones are dropped,
// with a warning, after they are read.
inline constexpr std::size_t kMaxMessageBytes = 52'428'800;
// The request limit follows from it: every byte takes at most two encoded
// bytes, and the array header of that length takes five. A smaller limit
// would refuse messages the node accepts, and a sender would believe a
// large file sent that can never arrive.
inline constexpr std::size_t kMaxRequestBytes = 2 * kMaxMessageBytes + 5;
inline constexpr std::size_t kMaxResponseBytes = 10'485'760;
inline constexpr std::size_t kMaxConcurrentStreams = 100;

inline request_response::Config config() {
  request_response::Config c;
  c.protocol = std::string(kProtocolId);
  c.max_request_bytes = kMaxRequestBytes;
  c.max_response_bytes = kMaxResponseBytes;
  c.request_timeout = std::chrono::seconds(60);
  c.max_concurrent_streams = kMaxConcurrentStreams;
  return c;
}

}  // namespace tavoku::p2p::direct_messages
