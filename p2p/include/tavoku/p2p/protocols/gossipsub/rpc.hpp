#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavoku/core/bytes.hpp"
#include "tavoku/p2p/error.hpp"

// The pubsub RPC that gossipsub peers exchange, one length-prefixed message
// after another on a long-lived stream:
//   RPC            { repeated SubOpts subscriptions = 1; repeated Message publish = 2;
//                    optional ControlMessage control = 3; }
//   SubOpts        { optional bool subscribe = 1; optional string topicid = 2; }
//   Message        { optional bytes from = 1; optional bytes data = 2; optional bytes seqno = 3;
//                    required string topic = 4; optional bytes signature = 5;
//                    optional bytes key = 6; }
//   ControlMessage { repeated ControlIHave ihave = 1; repeated ControlIWant iwant = 2;
//                    repeated ControlGraft graft = 3; repeated ControlPrune prune = 4; }
//   ControlIHave   { optional string topicID = 1; repeated bytes messageIDs = 2; }
//   ControlIWant   { repeated bytes messageIDs = 1; }
//   ControlGraft   { optional string topicID = 1; }
//   ControlPrune   { optional string topicID = 1; repeated PeerInfo peers = 2;
//                    optional uint64 backoff = 3; }
//   PeerInfo       { optional bytes peerID = 1; optional bytes signedPeerRecord = 2; }
namespace tavoku::p2p::gossipsub {

inline constexpr std::string_view kProtocolV11 = "/meshsub/1.1.0";
inline constexpr std::string_view kProtocolV10 = "/meshsub/1.0.0";

// The largest RPC (length prefix excluded) read or written.
inline constexpr std::size_t kMaxRpcLen = 65536;
// Bounds a decoded RPC must keep; an RPC past any of them is refused whole.
// Honest peers stay far below: topics are short names, message ids are
// hashes, and a heartbeat's gossip is capped at 5000 ids.
inline constexpr std::size_t kMaxTopicLen = 1024;
inline constexpr std::size_t kMaxMessageIdLen = 256;
inline constexpr std::size_t kMaxSubscriptions = 1024;
inline constexpr std::size_t kMaxMessages = 1024;
inline constexpr std::size_t kMaxControlEntries = 1024;  // ihave + iwant + graft + prune
inline constexpr std::size_t kMaxMessageIds = 5000;      // over all ihave, and all iwant
inline constexpr std::size_t kMaxPeerInfos = 64;         // per prune

using MessageId = core::Bytes;

struct SubOpts {
  bool subscribe = false;
  std::string topic;
  friend bool operator==(const SubOpts&, const SubOpts&) = default;
};

// Absent and empty fields are told apart: the signature covers the fields
// exactly as the author encoded them.
struct Message {
  std::optional<core::Bytes> from;
  std::optional<core::Bytes> data;
  std::optional<core::Bytes> seqno;
  std::string topic;
  std::optional<core::Bytes> signature;
  std::optional<core::Bytes> key;
  friend bool operator==(const Message&, const Message&) = default;
};

struct IHave {
  std::string topic;
  std::vector<MessageId> ids;
  friend bool operator==(const IHave&, const IHave&) = default;
};

struct IWant {
  std::vector<MessageId> ids;
  friend bool operator==(const IWant&, const IWant&) = default;
};

struct Graft {
  std::string topic;
  friend bool operator==(const Graft&, const Graft&) = default;
};

struct PeerInfo {
  std::optional<core::Bytes> peer_id;
  std::optional<core::Bytes> signed_peer_record;
  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

struct Prune {
  std::string topic;
  std::vector<PeerInfo> peers;
  std::optional<std::uint64_t> backoff_seconds;
  friend bool operator==(const Prune&, const Prune&) = default;
};

struct Control {
  std::vector<IHave> ihave;
  std::vector<IWant> iwant;
  std::vector<Graft> graft;
  std::vector<Prune> prune;
  bool empty() const { return ihave.empty() && iwant.empty() && graft.empty() && prune.empty(); }
  friend bool operator==(const Control&, const Control&) = default;
};

struct Rpc {
  std::vector<SubOpts> subscriptions;
  std::vector<Message> publish;
  std::optional<Control> control;
  bool empty() const {
    return subscriptions.empty() && publish.empty() && (!control || control->empty());
  }
  friend bool operator==(const Rpc&, const Rpc&) = default;
};

core::Bytes encode(const Message& message);
core::Bytes encode(const Rpc& rpc);
// Protocol when the RPC is malformed (bad protobuf, a known field of the
// wrong wire type, a message without topic) or breaks one of the bounds
// above; TooLarge above kMaxRpcLen. Unknown fields are skipped.
Result<Rpc> decode(core::ByteView bytes);

}  // namespace tavoku::p2p::gossipsub
