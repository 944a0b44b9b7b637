// Gossipsub's RPC against hand-assembled protobuf bytes, hostile RPCs at
// and past every bound, and the strict signing rules.

#include <gtest/gtest.h>

#include <stdexcept>

#include "tavoku/core/blake3.hpp"
#include "tavoku/core/hex.hpp"
#include "tavoku/p2p/crypto/public_key.hpp"
#include "tavoku/p2p/protocols/gossipsub/gossipsub.hpp"
#include "tavoku/p2p/protocols/gossipsub/rpc.hpp"
#include "tavoku/p2p/protocols/gossipsub/signing.hpp"
#include "tavoku/p2p/util/protobuf.hpp"

namespace tavoku::p2p::gossipsub {
namespace {

using core::Bytes;
using core::from_hex;
using core::to_hex;

Keypair fixed_key(std::uint8_t fill) {
  core::ByteArray<32> seed;
  seed.fill(fill);
  return Keypair(
      std::make_shared<core::Identity>(core::Identity::from_secret(core::SecretBytes<32>(seed))));
}

std::string wire(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (auto piece : pieces)
    out += piece;
  std::erase(out, ' ');
  return out;
}

// Hex with spaces between the fields.
Bytes bytes_of(std::string_view hex) {
  auto bytes = from_hex(wire({hex}));
  if (!bytes) throw std::invalid_argument("bad hex in a test");
  return *bytes;
}

TEST(GossipsubRpc, EncodesTheWireBytesAndReadsThemBack) {
  struct Case {
    const char* name;
    Rpc rpc;
    std::string hex;
  };
  Rpc subscribe;
  subscribe.subscriptions.push_back(SubOpts{true, "t"});
  subscribe.subscriptions.push_back(SubOpts{false, "u"});
  Rpc publish;
  publish.publish.push_back(Message{Bytes{1}, Bytes{2}, Bytes{3}, "t", Bytes{4}, Bytes{5}});
  // Absent fields stay absent; an empty data field is still written.
  publish.publish.push_back(
      Message{std::nullopt, Bytes{}, std::nullopt, "t", std::nullopt, std::nullopt});
  Rpc control;
  control.control.emplace();
  control.control->ihave.push_back(IHave{"t", {Bytes{0xaa}, Bytes{0xab}}});
  control.control->iwant.push_back(IWant{{Bytes{0xaa}}});
  control.control->graft.push_back(Graft{"t"});
  control.control->prune.push_back(Prune{"t", {PeerInfo{Bytes{0xbb}, Bytes{0xcc}}}, 60});
  control.control->prune.push_back(Prune{"u", {}, std::nullopt});
  const Case cases[] = {
      {"subscriptions", subscribe, "0a05 0801 120174  0a05 0800 120175"},
      {"messages", publish,
       wire({"1212 0a0101 120102 1a0103 220174 2a0104 320105", "1205 1200 220174"})},
      {"control", control,
       wire({"1a29", "0a09 0a0174 1201aa 1201ab", "1203 0a01aa", "1a03 0a0174",
             "220d 0a0174 1206 0a01bb 1201cc 183c", "2203 0a0175"})},
      {"empty", Rpc{}, ""},
  };
  for (const auto& c : cases) {
    const std::string hex = wire({c.hex});
    EXPECT_EQ(to_hex(encode(c.rpc)), hex) << c.name;
    auto decoded = decode(bytes_of(hex));
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
    EXPECT_EQ(*decoded, c.rpc) << c.name;
  }
}

TEST(GossipsubRpc, SkipsUnknownFieldsAndMergesRepeatedControl) {
  // An unknown varint field at each level, and the control message twice.
  const auto hex =
      wire({"f801 07", "0a07 0801 120174 2001", "1a05 1a03 0a0174", "1a05 1a03 0a0175"});
  auto decoded = decode(bytes_of(hex));
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->subscriptions.size(), 1u);
  EXPECT_EQ(decoded->subscriptions[0].topic, "t");
  ASSERT_TRUE(decoded->control);
  ASSERT_EQ(decoded->control->graft.size(), 2u);
  EXPECT_EQ(decoded->control->graft[1].topic, "u");
}

// Builders for RPCs that sit at or one past a bound.
Bytes control_rpc(const Bytes& control) {
  Bytes out;
  protobuf::append_bytes_field(out, 3, control);
  return out;
}
Bytes subscriptions(std::size_t count, std::size_t topic_len) {
  Bytes out;
  for (std::size_t i = 0; i < count; ++i) {
    Bytes sub;
    protobuf::append_varint_field(sub, 1, 1);
    protobuf::append_string_field(sub, 2, std::string(topic_len, 'x'));
    protobuf::append_bytes_field(out, 1, sub);
  }
  return out;
}
// count ids of id_len bytes, in one IHAVE per control field, over fields.
Bytes ihave_ids(std::size_t fields, std::size_t per_field, std::size_t id_len) {
  Bytes out;
  for (std::size_t f = 0; f < fields; ++f) {
    Bytes ihave;
    protobuf::append_string_field(ihave, 1, "t");
    for (std::size_t i = 0; i < per_field; ++i)
      protobuf::append_bytes_field(ihave, 2, Bytes(id_len, 1));
    Bytes control;
    protobuf::append_bytes_field(control, 1, ihave);
    auto rpc = control_rpc(control);
    out.insert(out.end(), rpc.begin(), rpc.end());
  }
  return out;
}
Bytes iwant_id(std::size_t id_len) {
  Bytes iwant;
  protobuf::append_bytes_field(iwant, 1, Bytes(id_len, 1));
  Bytes control;
  protobuf::append_bytes_field(control, 2, iwant);
  return control_rpc(control);
}
Bytes grafts(std::size_t fields, std::size_t per_field) {
  Bytes out;
  for (std::size_t f = 0; f < fields; ++f) {
    Bytes control;
    for (std::size_t i = 0; i < per_field; ++i) {
      Bytes graft;
      protobuf::append_string_field(graft, 1, "t");
      protobuf::append_bytes_field(control, 3, graft);
    }
    auto rpc = control_rpc(control);
    out.insert(out.end(), rpc.begin(), rpc.end());
  }
  return out;
}
Bytes prune_peers(std::size_t count) {
  Bytes prune;
  protobuf::append_string_field(prune, 1, "t");
  for (std::size_t i = 0; i < count; ++i) {
    Bytes info;
    protobuf::append_bytes_field(info, 1, Bytes{1, 2});
    protobuf::append_bytes_field(prune, 2, info);
  }
  Bytes control;
  protobuf::append_bytes_field(control, 4, prune);
  return control_rpc(control);
}
Bytes unknown_field_of(std::size_t total) {
  Bytes out;
  protobuf::append_bytes_field(out, 15, Bytes(total - 4, 0));
  return out;
}

TEST(GossipsubRpc, RefusesHostileInputAndKeepsEveryBound) {
  struct Case {
    const char* name;
    Bytes input;
    bool decodes;
    Errc refused = Errc::Protocol;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, Bytes input, std::optional<Errc> refused) {
    cases.push_back(Case{name, std::move(input), !refused, refused.value_or(Errc::Protocol)});
  };
  const std::optional<Errc> kDecodes;
  add("truncated length", bytes_of("0a050801"), Errc::Protocol);
  add("group wire type", bytes_of("0b"), Errc::Protocol);
  add("field number zero", bytes_of("0201 00"), Errc::Protocol);
  add("subscription as a varint", bytes_of("0801"), Errc::Protocol);
  add("subscribe flag as bytes", bytes_of("0a03 0a0101"), Errc::Protocol);
  add("message without topic", bytes_of("1203 0a0101"), Errc::Protocol);
  add("message data as a varint", bytes_of("1205 1001 220174"), Errc::Protocol);
  add("prune backoff as bytes", bytes_of("1a07 2205 0a0174 1a00"), Errc::Protocol);
  add("control as a varint", bytes_of("1801"), Errc::Protocol);
  add("1024 subscriptions", subscriptions(1024, 1), kDecodes);
  add("1025 subscriptions", subscriptions(1025, 1), Errc::Protocol);
  add("topic of 1024 bytes", subscriptions(1, 1024), kDecodes);
  add("topic of 1025 bytes", subscriptions(1, 1025), Errc::Protocol);
  add("message id of 256 bytes", iwant_id(256), kDecodes);
  add("message id of 257 bytes", iwant_id(257), Errc::Protocol);
  add("5000 ihave ids over two controls", ihave_ids(2, 2500, 1), kDecodes);
  add("5001 ihave ids over two controls", ihave_ids(2, 2501, 1), Errc::Protocol);
  add("1024 grafts over two controls", grafts(2, 512), kDecodes);
  add("1025 grafts over two controls", grafts(2, 513), Errc::Protocol);
  add("64 prune peers", prune_peers(64), kDecodes);
  add("65 prune peers", prune_peers(65), Errc::Protocol);
  add("rpc of the largest size", unknown_field_of(kMaxRpcLen), kDecodes);
  add("rpc one byte larger", unknown_field_of(kMaxRpcLen + 1), Errc::TooLarge);
  for (const auto& c : cases) {
    auto decoded = decode(c.input);
    if (c.decodes) {
      EXPECT_TRUE(decoded) << c.name << ": " << decoded.error();
    } else {
      ASSERT_FALSE(decoded) << c.name;
      EXPECT_EQ(decoded.error().code(), c.refused) << c.name << ": " << decoded.error();
    }
  }
}

TEST(GossipsubSigning, SignsOverThePrefixedMessageWithoutSignatureAndKey) {
  const auto key = fixed_key(7);
  const Message message = make_signed(key, "chat", Bytes{1, 2, 3}, 0x0102030405060708);
  EXPECT_EQ(*message.from, key.peer_id().bytes());
  EXPECT_EQ(to_hex(*message.seqno), "0102030405060708");
  EXPECT_FALSE(message.key);  // an Ed25519 key travels inside the peer id
  Message bare = message;
  bare.signature.reset();
  Bytes expected(kSignaturePrefix.begin(), kSignaturePrefix.end());
  const auto body = encode(bare);
  expected.insert(expected.end(), body.begin(), body.end());
  EXPECT_EQ(signing_payload(message), expected);
  EXPECT_TRUE(core::Identity::verify(key.public_key(), expected, *message.signature));
  auto author = verify_signed(message);
  ASSERT_TRUE(author) << author.error();
  EXPECT_EQ(*author, key.peer_id());
}

TEST(GossipsubSigning, RefusesMessagesThatBreakStrictSigning) {
  const auto author = fixed_key(1);
  const auto other = fixed_key(2);
  const Message good = make_signed(author, "chat", Bytes{1, 2, 3}, 42);
  struct Case {
    const char* name;
    std::function<void(Message&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"untouched", [](Message&) {}, true},
      {"with its own key", [&](Message& m) { m.key = author.encoded_public_key(); }, true},
      {"unsigned", [](Message& m) { m.signature.reset(); }, false},
      {"empty signature", [](Message& m) { m.signature = Bytes{}; }, false},
      {"data changed", [](Message& m) { m.data->push_back(4); }, false},
      {"data removed", [](Message& m) { m.data.reset(); }, false},
      {"topic changed", [](Message& m) { m.topic = "chat2"; }, false},
      {"seqno changed", [](Message& m) { (*m.seqno)[7] ^= 1; }, false},
      {"no seqno", [](Message& m) { m.seqno.reset(); }, false},
      {"seqno of 7 bytes", [](Message& m) { m.seqno->pop_back(); }, false},
      {"no author", [](Message& m) { m.from.reset(); }, false},
      {"author not a peer id",
       [](Message& m) {
         m.from = Bytes{1, 2, 3};
       },
       false},
      {"another author", [&](Message& m) { m.from = other.peer_id().bytes(); }, false},
      {"another peer's key", [&](Message& m) { m.key = other.encoded_public_key(); }, false},
      {"key not a key", [](Message& m) { m.key = Bytes{1}; }, false},
      {"signed by another key",
       [&](Message& m) {
         const auto sig = other.sign(signing_payload(m));
         m.signature = Bytes(sig.begin(), sig.end());
       },
       false},
  };
  for (const auto& c : cases) {
    Message message = good;
    c.change(message);
    auto verified = verify_signed(message);
    EXPECT_EQ(verified.has_value(), c.valid) << c.name;
    if (!verified) {
      EXPECT_EQ(verified.error().code(), Errc::Authentication) << c.name;
    }
  }
}

TEST(GossipsubSigning, NamesAMessageByTheHashOfItsDataAlone) {
  const Message a = make_signed(fixed_key(1), "chat", Bytes{9, 9}, 1);
  const Message b = make_signed(fixed_key(2), "other", Bytes{9, 9}, 2);
  const Message c = make_signed(fixed_key(1), "chat", Bytes{9, 8}, 1);
  const auto digest = core::blake3::hash(Bytes{9, 9});
  EXPECT_EQ(message_id(a), Bytes(digest.begin(), digest.end()));
  EXPECT_EQ(message_id(a), message_id(b));
  EXPECT_NE(message_id(a), message_id(c));
}

TEST(GossipsubConfig, RefusesSettingsThatCannotWork) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
  };
  const Case cases[] = {
      {"D below D_lo", [](Config& c) { c.mesh_n = 4; }},
      {"D above D_hi", [](Config& c) { c.mesh_n_high = 5; }},
      {"D_out not below D_lo", [](Config& c) { c.mesh_outbound_min = 5; }},
      {"gossip past history", [](Config& c) { c.history_gossip = 6; }},
      {"no heartbeat", [](Config& c) { c.heartbeat_interval = {}; }},
      {"transmit size above the wire limit",
       [](Config& c) { c.max_transmit_size = kMaxRpcLen + 1; }},
      {"graylist above publish", [](Config& c) { c.score.graylist_threshold = -40; }},
      {"gossip threshold positive", [](Config& c) { c.score.gossip_threshold = 1; }},
      {"decay of one", [](Config& c) { c.score.invalid_message_decay = 1; }},
  };
  EXPECT_TRUE(Behaviour::create());
  for (const auto& c : cases) {
    Config config;
    c.change(config);
    auto created = Behaviour::create(config);
    ASSERT_FALSE(created) << c.name;
    EXPECT_EQ(created.error().code(), Errc::InvalidArgument) << c.name;
  }
}

}  // namespace
}  // namespace tavoku::p2p::gossipsub
