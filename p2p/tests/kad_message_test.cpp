// The Kademlia wire messages: what we write, what we read back, and what a
// hostile peer's bytes turn into.

#include <gtest/gtest.h>

#include "tavoku/core/hex.hpp"
#include "tavoku/core/random.hpp"
#include "tavoku/p2p/protocols/kad/message.hpp"
#include "tavoku/p2p/util/protobuf.hpp"

namespace tavoku::p2p::kad {
namespace {

using core::Bytes;

PeerId random_peer() {
  return PeerId::from_public_key(core::random_array<core::kPublicKeyLen>());
}

Bytes text_bytes(std::string_view text) {
  const auto view = core::as_bytes(text);
  return Bytes(view.begin(), view.end());
}

Bytes peer_entry(core::ByteView id, const std::vector<Bytes>& addrs, std::uint64_t connection) {
  Bytes out;
  protobuf::append_bytes_field(out, 1, id);
  for (const auto& addr : addrs)
    protobuf::append_bytes_field(out, 2, addr);
  protobuf::append_varint_field(out, 3, connection);
  return out;
}

TEST(KadMessage, WritesTheFieldsOtherImplementationsRead) {
  Message find;
  find.type = MessageType::FindNode;
  find.key = text_bytes("abc");
  EXPECT_EQ(core::to_hex(encode(find)), "08041203616263");
  // PUT_VALUE is zero yet written: proto2 readers need the type.
  Message put;
  put.type = MessageType::PutValue;
  put.key = text_bytes("k");
  put.record = Record{text_bytes("k"), text_bytes("v"), "", std::nullopt, std::nullopt};
  EXPECT_EQ(core::to_hex(encode(put)), "080012016b1a060a016b120176");
}

TEST(KadMessage, RoundTrips) {
  const PeerId a = random_peer();
  const PeerId b = random_peer();
  const Multiaddr tcp = *Multiaddr::parse("/ip4/127.0.0.1/tcp/4001");
  const Multiaddr quic = *Multiaddr::parse("/ip4/10.0.0.1/udp/4001/quic-v1");

  std::vector<Message> cases;
  {
    Message m;
    m.type = MessageType::FindNode;
    m.key = a.bytes();
    m.closer_peers = {PeerInfo{a, {tcp, quic}, ConnectionType::Connected},
                      PeerInfo{b, {}, ConnectionType::CannotConnect}};
    cases.push_back(m);
  }
  {
    Message m;
    m.type = MessageType::GetValue;
    m.key = text_bytes("/app/name");
    m.record = Record{m.key, Bytes(kMaxValueLen, 0x5a), "2026-12-17T16:00:00Z", b, 604800};
    m.closer_peers = {PeerInfo{b, {quic}, ConnectionType::CanConnect}};
    cases.push_back(m);
  }
  {
    Message m;
    m.type = MessageType::PutValue;
    m.key = text_bytes("key");
    m.record = Record{m.key, Bytes{}, "", std::nullopt, std::nullopt};
    cases.push_back(m);
  }
  {
    Message m;
    m.type = MessageType::GetProviders;
    m.key = Bytes(kMaxKeyLen, 0x01);
    m.provider_peers = {PeerInfo{a, {tcp}, ConnectionType::NotConnected}};
    m.closer_peers = {PeerInfo{b, {tcp}, ConnectionType::NotConnected}};
    cases.push_back(m);
  }
  {
    Message m;
    m.type = MessageType::AddProvider;
    m.key = text_bytes("cid");
    m.provider_peers = {PeerInfo{a, {tcp, quic}, ConnectionType::Connected}};
    cases.push_back(m);
  }
  for (const auto& message : cases) {
    const Bytes encoded = encode(message);
    EXPECT_LE(encoded.size(), kMaxMessageLen);
    auto decoded = decode(encoded);
    ASSERT_TRUE(decoded) << to_string(message.type) << " " << decoded.error();
    EXPECT_EQ(*decoded, message) << to_string(message.type);
  }
}

TEST(KadMessage, RefusesWhatNoHonestPeerSends) {
  struct Case {
    const char* name;
    Bytes bytes;
    Errc code;
  };
  auto with_field = [](std::uint32_t field, const Bytes& value) {
    Bytes out;
    protobuf::append_varint_field(out, 1, 1);
    protobuf::append_bytes_field(out, field, value);
    return out;
  };
  Bytes long_value_record;
  protobuf::append_bytes_field(long_value_record, 1, text_bytes("k"));
  protobuf::append_bytes_field(long_value_record, 2, Bytes(kMaxValueLen + 1, 0));
  Bytes long_record_key;
  protobuf::append_bytes_field(long_record_key, 1, Bytes(kMaxKeyLen + 1, 0));
  Bytes unknown_type;
  protobuf::append_varint_field(unknown_type, 1, 6);
  Bytes huge_type;
  protobuf::append_varint_field(huge_type, 1, 1ull << 40);

  const Case cases[] = {
      {"type without value", {0x08}, Errc::Protocol},
      {"type 6", unknown_type, Errc::Protocol},
      {"type far out of range", huge_type, Errc::Protocol},
      {"type as bytes", {0x0a, 0x00}, Errc::Protocol},
      {"field longer than the input", {0x12, 0x05, 0x61}, Errc::Protocol},
      {"group wire type", {0x0b}, Errc::Protocol},
      {"field number zero", {0x02, 0x00}, Errc::Protocol},
      {"key above the limit", with_field(2, Bytes(kMaxKeyLen + 1, 0)), Errc::TooLarge},
      {"record value above the limit", with_field(3, long_value_record), Errc::TooLarge},
      {"record key above the limit", with_field(3, long_record_key), Errc::TooLarge},
      {"malformed record", with_field(3, Bytes{0x0a, 0x05}), Errc::Protocol},
      {"malformed closer peer", with_field(8, Bytes{0x0a, 0x09}), Errc::Protocol},
      {"malformed provider peer", with_field(9, Bytes{0x12}), Errc::Protocol},
      {"message above the limit", with_field(7, Bytes(kMaxMessageLen, 0)), Errc::TooLarge},
  };
  for (const auto& c : cases) {
    auto decoded = decode(c.bytes);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().code(), c.code) << c.name << ": " << decoded.error();
  }
}

TEST(KadMessage, CutsAndSkipsWhatItCannotUse) {
  const PeerId good = random_peer();
  const Bytes addr = Multiaddr::parse("/ip4/1.2.3.4/tcp/1")->to_bytes();
  Bytes message;
  protobuf::append_varint_field(message, 1, 4);
  protobuf::append_varint_field(message, 10, 7);  // clusterLevelRaw: unused
  protobuf::append_bytes_field(message, 99, text_bytes("from a later version"));
  // A peer whose id is not a peer id is dropped; the message stays good.
  protobuf::append_bytes_field(message, 8, peer_entry(text_bytes("not an id"), {addr}, 1));
  // Addresses: one unparsable, then more than are kept.
  std::vector<Bytes> addrs{text_bytes("junk")};
  for (int i = 0; i < 40; ++i)
    addrs.push_back(Multiaddr::parse("/ip4/1.2.3.4/tcp/" + std::to_string(i + 1))->to_bytes());
  protobuf::append_bytes_field(message, 8, peer_entry(good.bytes(), addrs, 9));
  for (std::size_t i = 0; i < kMaxDecodedPeers + 10; ++i)
    protobuf::append_bytes_field(message, 8, peer_entry(random_peer().bytes(), {}, 0));
  for (std::size_t i = 0; i < kMaxDecodedPeers + 10; ++i)
    protobuf::append_bytes_field(message, 9, peer_entry(random_peer().bytes(), {}, 0));

  auto decoded = decode(message);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->type, MessageType::FindNode);
  ASSERT_EQ(decoded->closer_peers.size(), kMaxDecodedPeers);
  EXPECT_EQ(decoded->provider_peers.size(), kMaxDecodedPeers);
  const PeerInfo& first = decoded->closer_peers.front();
  EXPECT_EQ(first.id, good);
  ASSERT_EQ(first.addrs.size(), kMaxDecodedAddrs);
  EXPECT_EQ(first.addrs.front().to_string(), "/ip4/1.2.3.4/tcp/1");
  // A connection type from a later version reads as "no information".
  EXPECT_EQ(first.connection, ConnectionType::NotConnected);
}

TEST(KadMessage, ReadsAMissingTypeAsPutValueAsProto3WritersMeanIt) {
  Bytes record;
  protobuf::append_bytes_field(record, 1, text_bytes("k"));
  protobuf::append_bytes_field(record, 2, text_bytes("v"));
  protobuf::append_string_field(record, 5, std::string(500, 't'));
  Bytes message;
  protobuf::append_bytes_field(message, 2, text_bytes("k"));
  protobuf::append_bytes_field(message, 3, record);
  auto decoded = decode(message);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->type, MessageType::PutValue);
  ASSERT_TRUE(decoded->record);
  EXPECT_EQ(decoded->record->value, text_bytes("v"));
  EXPECT_EQ(decoded->record->time_received.size(), kMaxTimeReceivedLen);
}

}  // namespace
}  // namespace tavoku::p2p::kad
