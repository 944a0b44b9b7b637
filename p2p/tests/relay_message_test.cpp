// The relay's messages against hand-assembled protobuf bytes, the voucher
// envelope, the circuit address parser and the token bucket.

#include "tavoku/p2p/protocols/relay/relay_message.hpp"

#include <gtest/gtest.h>

#include "tavoku/core/hex.hpp"
#include "tavoku/p2p/transport/circuit_transport.hpp"
#include "tavoku/p2p/util/token_bucket.hpp"

namespace tavoku::p2p::relay {
namespace {

using core::Bytes;
using core::from_hex;
using core::to_hex;

// A fixed Ed25519 key, so encoded peer ids are constant.
Keypair fixed_key(std::uint8_t fill) {
  // Every seed byte is the fill value, so different fills stand for different peers and the same
  // fill gives the same peer again.
  core::ByteArray<32> seed;
  seed.fill(fill);
  return Keypair(
      std::make_shared<core::Identity>(core::Identity::from_secret(core::SecretBytes<32>(seed))));
}

// Hex pieces joined, spaces dropped: the fields stay apart on the page.
std::string wire(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (auto piece : pieces)
    out += piece;
  std::erase(out, ' ');
  return out;
}

TEST(RelayMessage, EncodesTheWireBytesAndReadsThemBack) {
  const PeerId peer = fixed_key(1).peer_id();
  const std::string id = to_hex(peer.bytes());  // 38 bytes
  const Multiaddr addr = *Multiaddr::parse("/ip4/127.0.0.1/tcp/4001");
  // The address in binary, 8 bytes: 04 and 7f000001 for the IPv4 part, 06 and 0fa1 for TCP port
  // 4001.
  const std::string addr_hex = "047f000001060fa1";

  struct Case {
    const char* name;
    HopMessage message;
    std::string hex;
  };
  const HopMessage connect{HopMessage::Type::Connect, Peer{peer, {addr}}, {}, {}, {}};
  const HopMessage granted{HopMessage::Type::Status,
                           {},
                           Reservation{1700000000, {addr}, {0xaa}},
                           Limit{120, 131072},
                           Status::Ok};
  const HopMessage refused{HopMessage::Type::Status, {}, {}, {}, Status::NoReservation};
  const HopMessage unlimited{HopMessage::Type::Status, {}, {}, Limit{}, Status::Ok};
  // Lengths worked out: connect's peer is 0x32 = 50 bytes, 2 + 38 for the id and 2 + 8 for the
  // address. The reservation is 0x13 = 19 bytes, 6 for the expiration, 10 for the address and 3
  // for the voucher. Status 2864 is 100 and 28cc01 is 204. An empty Limit is still written, as
  // 2200, so that a limit without values reads back as present.
  const Case cases[] = {
      {"reserve", HopMessage{}, "0800"},
      {"connect", connect, wire({"0801 1232 0a26", id, "1208", addr_hex})},
      {"reservation granted", granted,
       wire({"0802 1a13 0880e2cfaa06 1208", addr_hex, "1a01aa 2206 0878 10808008 2864"})},
      {"refused", refused, "080228cc01"},
      {"no limits", unlimited, "080222002864"},
  };
  for (const auto& c : cases) {
    const Bytes encoded = encode(c.message);
    EXPECT_EQ(to_hex(encoded), c.hex) << c.name;
    auto decoded = decode_hop(encoded);
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
    EXPECT_EQ(*decoded, c.message) << c.name;
  }

  const StopMessage offer{StopMessage::Type::Connect, Peer{peer, {}}, Limit{600, 0}, {}};
  // The zero data limit is left out, so the limit holds just the duration: d804 is 0x58 + 4 * 128
  // = 600.
  EXPECT_EQ(to_hex(encode(offer)), wire({"0800 1228 0a26", id, "1a03 08d804"}));
  auto back = decode_stop(encode(offer));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, offer);
  const StopMessage answer{StopMessage::Type::Status, {}, {}, Status::Ok};
  EXPECT_EQ(to_hex(encode(answer)), "08012064");
  // The same bytes are a valid type for HOP, whose status message is type 2. STOP numbers its
  // types differently, with connect as 0 and status as 1.
  EXPECT_FALSE(decode_stop(*from_hex("0802")));  // STOP has no third type
}

TEST(RelayMessage, RefusesWhatIsMalformedAndSkipsWhatIsUnknown) {
  const std::string id = to_hex(fixed_key(2).peer_id().bytes());
  struct Case {
    const char* name;
    std::string hex;
    bool ok;
  };
  // Structural damage fails the whole message, while fields or values from a newer peer do not.
  // "length past the end" announces 10 bytes with one left. The duration 8080808010 is 0x10
  // shifted left by 28, which is 2^32, one more than 32 bits can hold. An undecodable address
  // costs that address, but an undecodable peer id costs the message.
  const Case cases[] = {
      {"empty: no type", "", false},
      {"status without type", "2864", false},
      {"unknown type", "0803", false},
      {"truncated varint", "08", false},
      {"length past the end", "0802 120a00", false},
      {"peer id not a multihash", "0801 1203 0a0100", false},
      {"peer without id", "0801 1200", false},
      {"group wire type", "0800 0b", false},
      {"unknown field skipped", "0800 f80701", true},
      {"fixed64 field skipped", "0800 490102030405060708", true},
      {"unknown status kept", "0802 28e707", true},
      {"bad address skipped", wire({"0801 122c 0a26", id, "1202 ffff"}), true},
      {"duration above 32 bits", "0802 2206 088080808010", false},
  };
  for (const auto& c : cases) {
    std::string hex = c.hex;
    std::erase(hex, ' ');
    auto bytes = from_hex(hex);
    ASSERT_TRUE(bytes) << c.name;
    auto decoded = decode_hop(*bytes);
    EXPECT_EQ(decoded.has_value(), c.ok) << c.name;
    // Every refusal carries the same code, whatever was wrong with the bytes.
    if (!decoded) {
      EXPECT_EQ(decoded.error().code(), Errc::Protocol) << c.name;
    }
  }
  // e707 is 0x67 + 7 * 128 = 999. The number survives decoding, so the name can show it.
  auto unknown = decode_hop(*from_hex("080228e707"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(status_name(*unknown->status), "UNKNOWN(999)");
  EXPECT_EQ(status_name(Status::ResourceLimitExceeded), "RESOURCE_LIMIT_EXCEEDED");
  // Above the message cap whatever it holds.
  Bytes big = *from_hex("0800");
  big.resize(kMaxMessageLen + 1, 0);
  EXPECT_FALSE(decode_hop(big));
  // Addresses beyond the cap are dropped, not refused.
  HopMessage many{HopMessage::Type::Connect, Peer{fixed_key(3).peer_id(), {}}, {}, {}, {}};
  // Ports 1 to 100 make the addresses distinct, so a shorter list after decoding is due to the cap
  // and not to duplicates.
  for (int i = 0; i < 100; ++i)
    many.peer->addrs.push_back(*Multiaddr::parse("/ip4/10.0.0.1/tcp/" + std::to_string(i + 1)));
  auto capped = decode_hop(encode(many));
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->peer->addrs.size(), kMaxAddrs);
}

TEST(RelayMessage, VoucherIsSignedByTheRelayAndRefusedWhenAltered) {
  const Keypair relay = fixed_key(4);
  const PeerId peer = fixed_key(5).peer_id();
  const Bytes voucher = make_voucher(relay, peer, 1700000000);
  auto opened = open_voucher(voucher);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->relay, relay.peer_id());
  EXPECT_EQ(opened->peer, peer);
  EXPECT_EQ(opened->expiration, 1700000000u);
  // The payload type is the varint of 0x0302 right after the 36-byte key.
  EXPECT_EQ(to_hex(Bytes(voucher.begin() + 38, voucher.begin() + 42)), "12028206");

  Bytes altered = voucher;
  // An Ed25519 signature is 64 bytes and its field header 2, so byte 70 from the end lies just
  // before them. The flipped bit has to surface as Authentication, the signature no longer
  // matching, and not as a parse error.
  altered[altered.size() - 70] ^= 1;  // inside the payload
  auto refused = open_voucher(altered);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), Errc::Authentication);
  EXPECT_FALSE(open_voucher(Bytes{0x0a, 0xff}));
}

TEST(CircuitAddress, TellsRelayAndTargetApart) {
  const std::string relay = fixed_key(6).peer_id().to_text();
  const std::string target = fixed_key(7).peer_id().to_text();
  struct Case {
    std::string text;
    bool valid;
    std::string relay_address;
    bool has_target;
  };
  // The relay's peer id must stand directly before /p2p-circuit, with or without a transport
  // address in front. After it may come one target id or nothing. A second circuit, a transport
  // address or a second id behind it is refused.
  const Case cases[] = {
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + relay + "/p2p-circuit/p2p/" + target, true,
       "/ip4/1.2.3.4/tcp/4001/p2p/" + relay, true},
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + relay + "/p2p-circuit", true,
       "/ip4/1.2.3.4/tcp/4001/p2p/" + relay, false},
      {"/p2p/" + relay + "/p2p-circuit/p2p/" + target, true, "/p2p/" + relay, true},
      {"/ip4/1.2.3.4/tcp/4001/p2p-circuit/p2p/" + target, false, "", false},
      {"/ip4/1.2.3.4/tcp/4001/p2p/" + relay, false, "", false},
      {"/p2p/" + relay + "/p2p-circuit/p2p/" + target + "/p2p-circuit", false, "", false},
      {"/p2p/" + relay + "/p2p-circuit/ip4/1.2.3.4", false, "", false},
      {"/p2p/" + relay + "/p2p-circuit/p2p/" + target + "/p2p/" + relay, false, "", false},
  };
  for (const auto& c : cases) {
    auto address = Multiaddr::parse(c.text);
    // All of these are well-formed multiaddrs, so a refusal comes from parse_circuit_address.
    ASSERT_TRUE(address) << c.text;
    auto parsed = parse_circuit_address(*address);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->relay_address.to_string(), c.relay_address);
    EXPECT_EQ(parsed->relay.to_text(), relay);
    EXPECT_EQ(parsed->target.has_value(), c.has_target);
    if (parsed->target) {
      EXPECT_EQ(parsed->target->to_text(), target);
    }
  }
}

TEST(TokenBucket, LetsBurstsThroughAndMakesTheRestWaitTheirShare) {
  using std::chrono::milliseconds;
  // The bucket is handed the time with each call, so the steps replay five seconds without
  // sleeping.
  const auto t0 = TokenBucket::Clock::time_point{} + std::chrono::hours(1);
  struct Step {
    int at_ms;
    std::uint64_t bytes;
    int wait_ms;
  };
  // 1000 bytes a second, bursts of 500.
  const Step steps[] = {
      {0, 500, 0},                        // the full bucket
      {0, 100, 100},                      // 100 bytes of debt: a tenth of a second
      {100, 0, 0},                        // paid back after waiting
      {100, 1000, 1000}, {5000, 100, 0},  // refilled to the burst, no more
      {5000, 500, 100},
  };
  // One bucket carries its balance through all steps, so their order matters. After the third step
  // it holds 0, and taking 1000 leaves -1000, a wait of 1000 ms. By 5000 ms the refill has stopped
  // at 500. Taking 100 leaves 400, and taking 500 more leaves -100, a wait of 100 ms.
  TokenBucket bucket(1000, 500, t0);
  for (const auto& step : steps) {
    const auto wait = bucket.take(step.bytes, t0 + milliseconds(step.at_ms));
    const double waited_ms = std::chrono::duration<double, std::milli>(wait).count();
    EXPECT_NEAR(waited_ms, step.wait_ms, 1) << step.at_ms << " " << step.bytes;
  }
  // A rate of zero means no limit: a gigabyte passes without a wait.
  TokenBucket unlimited(0, 0, t0);
  EXPECT_EQ(unlimited.take(1 << 30, t0), TokenBucket::Clock::duration::zero());
}

}  // namespace
}  // namespace tavoku::p2p::relay
