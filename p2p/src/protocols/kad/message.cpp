#include "tavoku/p2p/protocols/kad/message.hpp"

#include "tavoku/p2p/util/protobuf.hpp"

namespace tavoku::p2p::kad {
namespace {

namespace field {
// Message
constexpr std::uint32_t kType = 1;
constexpr std::uint32_t kKey = 2;
constexpr std::uint32_t kRecord = 3;
constexpr std::uint32_t kCloserPeers = 8;
constexpr std::uint32_t kProviderPeers = 9;
// Record
constexpr std::uint32_t kRecordKey = 1;
constexpr std::uint32_t kRecordValue = 2;
constexpr std::uint32_t kTimeReceived = 5;
constexpr std::uint32_t kPublisher = 666;
constexpr std::uint32_t kTtl = 777;
// Peer
constexpr std::uint32_t kPeerId = 1;
constexpr std::uint32_t kPeerAddrs = 2;
constexpr std::uint32_t kPeerConnection = 3;
}  // namespace field

core::Bytes encode_peer(const PeerInfo& peer) {
  core::Bytes out;
  protobuf::append_bytes_field(out, field::kPeerId, peer.id.bytes());
  for (const auto& addr : peer.addrs)
    protobuf::append_bytes_field(out, field::kPeerAddrs, addr.to_bytes());
  protobuf::append_varint_field(out, field::kPeerConnection,
                                static_cast<std::uint64_t>(peer.connection));
  return out;
}

core::Bytes encode_record(const Record& record) {
  core::Bytes out;
  protobuf::append_bytes_field(out, field::kRecordKey, record.key);
  protobuf::append_bytes_field(out, field::kRecordValue, record.value);
  if (!record.time_received.empty())
    protobuf::append_string_field(out, field::kTimeReceived, record.time_received);
  if (record.publisher)
    protobuf::append_bytes_field(out, field::kPublisher, record.publisher->bytes());
  if (record.ttl_seconds) protobuf::append_varint_field(out, field::kTtl, *record.ttl_seconds);
  return out;
}

// Nothing when the peer is unusable (no id we can read): the message stays
// good, the entry is skipped.
Result<std::optional<PeerInfo>> decode_peer(core::ByteView bytes) {
  protobuf::Reader reader(bytes);
  std::optional<PeerId> id;
  std::vector<Multiaddr> addrs;
  auto connection = ConnectionType::NotConnected;
  while (auto f = reader.next()) {
    if (f->number == field::kPeerId && f->type == protobuf::WireType::Bytes) {
      id = PeerId::from_bytes(f->bytes);
    } else if (f->number == field::kPeerAddrs && f->type == protobuf::WireType::Bytes) {
      if (addrs.size() < kMaxDecodedAddrs) {
        if (auto addr = Multiaddr::from_bytes(f->bytes)) addrs.push_back(std::move(*addr));
      }
    } else if (f->number == field::kPeerConnection && f->type == protobuf::WireType::Varint) {
      // Values from a newer version of the enum read as "no information".
      if (f->varint <= static_cast<std::uint64_t>(ConnectionType::CannotConnect))
        connection = static_cast<ConnectionType>(f->varint);
    }
  }
  if (reader.failed()) return fail(Errc::Protocol, "malformed kad peer");
  if (!id) return std::optional<PeerInfo>();
  return std::optional<PeerInfo>(PeerInfo{std::move(*id), std::move(addrs), connection});
}

Result<Record> decode_record(core::ByteView bytes) {
  protobuf::Reader reader(bytes);
  Record record;
  while (auto f = reader.next()) {
    const bool is_bytes = f->type == protobuf::WireType::Bytes;
    switch (f->number) {
      case field::kRecordKey:
        if (!is_bytes) break;
        if (f->bytes.size() > kMaxKeyLen) return fail(Errc::TooLarge, "kad record key too long");
        record.key.assign(f->bytes.begin(), f->bytes.end());
        break;
      case field::kRecordValue:
        if (!is_bytes) break;
        if (f->bytes.size() > kMaxValueLen)
          return fail(Errc::TooLarge, "kad record value too long");
        record.value.assign(f->bytes.begin(), f->bytes.end());
        break;
      case field::kTimeReceived:
        if (is_bytes)
          record.time_received =
              core::as_text(f->bytes.first(std::min(f->bytes.size(), kMaxTimeReceivedLen)));
        break;
      case field::kPublisher:
        // A publisher we cannot read is as good as none: the record does not
        // depend on it.
        if (is_bytes) record.publisher = PeerId::from_bytes(f->bytes);
        break;
      case field::kTtl:
        if (f->type == protobuf::WireType::Varint && f->varint <= UINT32_MAX)
          record.ttl_seconds = static_cast<std::uint32_t>(f->varint);
        break;
      default:
        break;
    }
  }
  if (reader.failed()) return fail(Errc::Protocol, "malformed kad record");
  return record;
}

}  // namespace

std::string_view to_string(MessageType type) {
  switch (type) {
    case MessageType::PutValue:
      return "PUT_VALUE";
    case MessageType::GetValue:
      return "GET_VALUE";
    case MessageType::AddProvider:
      return "ADD_PROVIDER";
    case MessageType::GetProviders:
      return "GET_PROVIDERS";
    case MessageType::FindNode:
      return "FIND_NODE";
    case MessageType::Ping:
      return "PING";
  }
  return "UNKNOWN";
}

core::Bytes encode(const Message& message) {
  core::Bytes out;
  // Written even when zero (PUT_VALUE): proto2 readers expect it.
  protobuf::append_varint_field(out, field::kType, static_cast<std::uint64_t>(message.type));
  if (!message.key.empty()) protobuf::append_bytes_field(out, field::kKey, message.key);
  if (message.record)
    protobuf::append_bytes_field(out, field::kRecord, encode_record(*message.record));
  for (const auto& peer : message.closer_peers)
    protobuf::append_bytes_field(out, field::kCloserPeers, encode_peer(peer));
  for (const auto& peer : message.provider_peers)
    protobuf::append_bytes_field(out, field::kProviderPeers, encode_peer(peer));
  return out;
}

Result<Message> decode(core::ByteView bytes) {
  if (bytes.size() > kMaxMessageLen) return fail(Errc::TooLarge, "kad message too long");
  protobuf::Reader reader(bytes);
  Message message;
  // proto3 writers leave out a zero type, so a message without one is a
  // PUT_VALUE, as those writers mean it.
  message.type = MessageType::PutValue;
  auto add_peer = [](std::vector<PeerInfo>& list, core::ByteView entry) -> Result<void> {
    auto peer = decode_peer(entry);
    if (!peer) return std::unexpected(peer.error());
    if (*peer && list.size() < kMaxDecodedPeers) list.push_back(std::move(**peer));
    return {};
  };
  while (auto f = reader.next()) {
    const bool is_bytes = f->type == protobuf::WireType::Bytes;
    switch (f->number) {
      case field::kType:
        if (f->type != protobuf::WireType::Varint)
          return fail(Errc::Protocol, "kad type is not a varint");
        if (f->varint > static_cast<std::uint64_t>(MessageType::Ping))
          return fail(Errc::Protocol, "unknown kad message type");
        message.type = static_cast<MessageType>(f->varint);
        break;
      case field::kKey:
        if (!is_bytes) break;
        if (f->bytes.size() > kMaxKeyLen) return fail(Errc::TooLarge, "kad key too long");
        message.key.assign(f->bytes.begin(), f->bytes.end());
        break;
      case field::kRecord: {
        if (!is_bytes) break;
        auto record = decode_record(f->bytes);
        if (!record) return std::unexpected(record.error());
        message.record = std::move(*record);
        break;
      }
      case field::kCloserPeers:
        if (!is_bytes) break;
        if (auto added = add_peer(message.closer_peers, f->bytes); !added)
          return std::unexpected(added.error());
        break;
      case field::kProviderPeers:
        if (!is_bytes) break;
        if (auto added = add_peer(message.provider_peers, f->bytes); !added)
          return std::unexpected(added.error());
        break;
      default:
        break;
    }
  }
  if (reader.failed()) return fail(Errc::Protocol, "malformed kad message");
  return message;
}

}  // namespace tavoku::p2p::kad
