#pragma once

#include <cstddef>
#include <string_view>

#include "tavoku/core/dm_manager.hpp"
#include "tavoku/p2p/protocols/gossipsub/gossipsub.hpp"
#include "tavoku/p2p/protocols/identify.hpp"
#include "tavoku/p2p/protocols/kad/behaviour.hpp"
#include "tavoku/p2p/protocols/mdns/behaviour.hpp"
#include "tavoku/p2p/protocols/request_response.hpp"

// The protocols that make this network this network: its own DHT, the
// gossip settings, the identify text its nodes announce and the
// direct-message protocol (one signed envelope per request, an empty
// acknowledgement as the response).
namespace tavoku::node {

inline constexpr std::string_view kIdentifyProtocolVersion = "/tavoku/id/1.0.0";
inline constexpr std::string_view kDirectMessageProtocol = "/tavoku/dm/1.0.0";
inline constexpr std::string_view kKademliaProtocol = "/tavoku/kad/1.0.0";
// The largest gossip payload and DHT record value the node handles.
inline constexpr std::size_t kMaxPublishBytes = 65'536;
inline constexpr std::size_t kMaxRecordValueBytes = 65'536;
// Records the node puts live a week, and one peer storing one is enough.
inline constexpr std::chrono::seconds kRecordLifetime{604'800};
// The first of a peer's identified listen addresses given to the routing
// table, so peers with many interfaces do not swell it.
inline constexpr std::size_t kMaxRoutingAddresses = 8;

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

// Our own DHT: client until an external address is confirmed, server from
// then on; the store's limits are fixed, everything else is the usual.
inline p2p::kad::Config kademlia_config() {
  p2p::kad::Config c;
  c.protocol = std::string(kKademliaProtocol);
  c.publication_ttl = kRecordLifetime;
  c.store.max_records = 65'536;
  c.store.max_value_bytes = kMaxRecordValueBytes;
  c.store.max_providers_per_key = 20;
  c.store.max_provided_keys = 1'024;
  return c;
}

// Heartbeat every 10 s, messages signed by their authors (strict), at most
// 64 KiB each; a message's id is the BLAKE3 digest of its data, so equal
// payloads are one message.
inline p2p::gossipsub::Config gossipsub_config() {
  p2p::gossipsub::Config c;
  c.heartbeat_interval = std::chrono::seconds(10);
  return c;
}

// Local discovery: our records live 360 s and we ask every 300 s (IPv4).
inline p2p::mdns::Config mdns_config() {
  p2p::mdns::Config c;
  c.ttl = std::chrono::seconds(360);
  c.query_interval = std::chrono::seconds(300);
  return c;
}

inline p2p::identify::Config identify_config() {
  p2p::identify::Config c;
  c.protocol_version = std::string(kIdentifyProtocolVersion);
  return c;
}

}  // namespace tavoku::node
