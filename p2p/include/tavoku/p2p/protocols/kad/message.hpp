#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavoku/core/bytes.hpp"
#include "tavoku/p2p/error.hpp"
#include "tavoku/p2p/multiformats/multiaddr.hpp"
#include "tavoku/p2p/multiformats/peer_id.hpp"

namespace tavoku::p2p::kad {

// The largest message either side reads: a record of the largest value the
// store takes, its key and twenty peers with their addresses fit with room
// to spare.
inline constexpr std::size_t kMaxMessageLen = 128 * 1024;
// Record values above this are refused, on the wire and in the store.
inline constexpr std::size_t kMaxValueLen = 65536;
// Keys above this are refused: record keys, CIDs and peer ids are far
// shorter.
inline constexpr std::size_t kMaxKeyLen = 1024;
// Peers of one list kept by the decoder; no honest peer sends more than k.
// The rest are dropped.
inline constexpr std::size_t kMaxDecodedPeers = 20;
// Addresses of one peer kept by the decoder; the rest are dropped.
inline constexpr std::size_t kMaxDecodedAddrs = 16;
// The receive-time text kept by the decoder; the rest is cut off.
inline constexpr std::size_t kMaxTimeReceivedLen = 64;

// The protobuf (proto2) messages of the libp2p Kademlia DHT:
//   Message { MessageType type = 1; int32 clusterLevelRaw = 10; bytes key = 2;
//             Record record = 3; repeated Peer closerPeers = 8;
//             repeated Peer providerPeers = 9; }
//   Record { bytes key = 1; bytes value = 2; string timeReceived = 5;
//            bytes publisher = 666; uint32 ttl = 777; }
//   Peer { bytes id = 1; repeated bytes addrs = 2; ConnectionType connection = 3; }
// Record's publisher and ttl are the fields rust-libp2p adds; peers that do
// not know them skip them.
enum class MessageType : std::uint8_t {
  PutValue = 0,
  GetValue = 1,
  AddProvider = 2,
  GetProviders = 3,
  FindNode = 4,
  Ping = 5,  // obsolete: never sent, and refused when asked
};

enum class ConnectionType : std::uint8_t {
  NotConnected = 0,
  Connected = 1,
  CanConnect = 2,
  CannotConnect = 3,
};

struct PeerInfo {
  PeerId id;
  std::vector<Multiaddr> addrs;
  ConnectionType connection = ConnectionType::NotConnected;

  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

struct Record {
  core::Bytes key;
  core::Bytes value;
  std::string time_received;
  std::optional<PeerId> publisher;
  std::optional<std::uint32_t> ttl_seconds;

  friend bool operator==(const Record&, const Record&) = default;
};

struct Message {
  MessageType type = MessageType::FindNode;
  core::Bytes key;
  std::optional<Record> record;
  std::vector<PeerInfo> closer_peers;
  std::vector<PeerInfo> provider_peers;

  friend bool operator==(const Message&, const Message&) = default;
};

core::Bytes encode(const Message& message);
// Protocol on malformed protobuf, a missing or unknown type, a malformed
// record; TooLarge on a key or value above its limit. Peers whose id does
// not parse and addresses we cannot parse are skipped; lists and texts
// beyond their limits are cut; unknown fields are ignored.
Result<Message> decode(core::ByteView bytes);

std::string_view to_string(MessageType type);

}  // namespace tavoku::p2p::kad
