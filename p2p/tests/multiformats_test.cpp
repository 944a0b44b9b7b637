/*
 * Checks the encodings that libp2p addresses and identities are built from, working upward from
 * varints and base58 through key encoding, peer ids, multihashes and multiaddrs to the test for
 * globally reachable IP addresses. Most tests walk a table of known pairs, encode one side,
 * compare it with the other and decode it back, so an error that cancels itself out in a round
 * trip still shows against the fixed text. Companion tests feed malformed input and expect a
 * failed result. The key and peer id tests share one fixed seed, which keeps their expected bytes
 * constant.
 */
#include <gtest/gtest.h>

#include "tavoku/core/hex.hpp"
#include "tavoku/core/identity.hpp"
#include "tavoku/p2p/crypto/public_key.hpp"
#include "tavoku/p2p/multiformats/base58.hpp"
#include "tavoku/p2p/multiformats/ip_scope.hpp"
#include "tavoku/p2p/multiformats/multiaddr.hpp"
#include "tavoku/p2p/multiformats/multihash.hpp"
#include "tavoku/p2p/multiformats/peer_id.hpp"
#include "tavoku/p2p/multiformats/varint.hpp"

namespace tavoku::p2p {
namespace {

using core::Bytes;
using core::from_hex;
using core::to_hex;

// The values sit on either side of a change in length: 127 fits one byte, 128 needs two. Seven
// bits go out at a time, lowest first, with the top bit set on all but the last byte, so 300 = 2 *
// 128 + 44 becomes ac 02. The largest value, 2^63 - 1, fills nine bytes exactly.
TEST(Varint, EncodesAndDecodesBoundaries) {
  struct Case {
    std::uint64_t value;
    const char* hex;
  };
  const Case cases[] = {
      {0, "00"},     {1, "01"},     {127, "7f"},       {128, "8001"},
      {255, "ff01"}, {300, "ac02"}, {16384, "808001"}, {(1ull << 63) - 1, "ffffffffffffffff7f"}};
  for (const auto& c : cases) {
    Bytes out;
    varint::append(out, c.value);
    EXPECT_EQ(to_hex(out), c.hex) << c.value;
    EXPECT_EQ(varint::encoded_len(c.value), out.size());
    out.push_back(0xaa);  // trailing bytes are not consumed
    const auto decoded = varint::decode(out);
    ASSERT_EQ(decoded.status, varint::Status::Ok) << c.value;
    EXPECT_EQ(decoded.value, c.value);
    EXPECT_EQ(decoded.length, out.size() - 1);
  }
}

// Incomplete means more bytes could still make the input valid, so a reader may wait; Invalid
// means no continuation can help. Eight continued bytes are therefore Incomplete, since a ninth
// may end the number, while a continued ninth byte is already Invalid.
TEST(Varint, RefusesOverlongAndNonMinimalAndReportsIncomplete) {
  struct Case {
    const char* hex;
    varint::Status status;
  };
  // 8000 would decode to 0, which already has the one-byte form 00. Accepting both would give one
  // value two encodings, and comparing addresses or ids by their bytes would stop working.
  const Case cases[] = {
      {"", varint::Status::Incomplete},
      {"80", varint::Status::Incomplete},
      {"ffffffffffffffff", varint::Status::Incomplete},
      {"ffffffffffffffffff", varint::Status::Invalid},    // nine bytes, all continued
      {"ffffffffffffffff8001", varint::Status::Invalid},  // ten bytes
      {"8000", varint::Status::Invalid},                  // zero padded
      {"ff8000", varint::Status::Invalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(varint::decode(*from_hex(c.hex)).status, c.status) << c.hex;
  }
}

// Each leading zero byte becomes one leading "1", because zeros in front would vanish from the
// number itself: 000000287fb4cd gives "111" followed by the digits of the rest. For 61, 97 = 1 *
// 58 + 39, and the digits 1 and 39 are "2" and "g".
TEST(Base58, MatchesKnownEncodingsAndRoundTrips) {
  struct Case {
    const char* hex;
    const char* text;
  };
  const Case cases[] = {{"", ""},
                        {"00", "1"},
                        {"0000", "11"},
                        {"61", "2g"},
                        {"626262", "a3gV"},
                        {"636363", "aPEr"},
                        {"00000000000000000000", "1111111111"},
                        {"000000287fb4cd", "111233QC4"},
                        {"516b6fcd0f", "ABnLTmg"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base58::encode(*from_hex(c.hex)), c.text) << c.hex;
    const auto decoded = base58::decode(c.text);
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(to_hex(*decoded), c.hex);
  }
  for (const char* bad : {"0", "O", "I", "l", "abc+", "\xff"}) {
    EXPECT_FALSE(base58::decode(bad)) << bad;
  }
}

// The Ed25519 test key of the libp2p peer id document.
constexpr const char* kSeedHex = "7e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d";
// Protobuf layout: 08 01 is field 1, the key type, with value 1 for Ed25519; 12 20 is field 2 with
// a length of 32; the raw key follows. That makes 36 bytes in all.
constexpr const char* kEncodedPublicKeyHex =
    "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";

// Derives the same key pair on each call, so tests can compare against constants. The seed must
// stay 64 hex digits, as the parsed optional is dereferenced unchecked.
core::Identity test_identity() {
  return core::Identity::from_secret(core::SecretBytes<32>(*from_hex(kSeedHex)));
}

TEST(PublicKey, EncodesTheDocumentVectorAndDecodesItBack) {
  const auto identity = test_identity();
  const Bytes encoded = crypto::encode_ed25519_public_key(identity.public_key());
  EXPECT_EQ(to_hex(encoded), kEncodedPublicKeyHex);
  const auto decoded = crypto::decode_ed25519_public_key(encoded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, identity.public_key());
}

// Separates a well-formed key of another type, reported as Unsupported, from bytes that break the
// format, reported as Protocol. In the last case the length byte 21 announces 33 bytes and none
// follow.
TEST(PublicKey, RefusesOtherTypesAndMalformedInput) {
  struct Case {
    const char* hex;
    Errc code;
  };
  const Case cases[] = {
      // secp256k1 public key of the same document
      {"08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99",
       Errc::Unsupported},
      {"0801", Errc::Protocol},              // no data
      {"12020102", Errc::Protocol},          // no type
      {"0801120401020304", Errc::Protocol},  // short key
      {"08011221", Errc::Protocol},          // truncated
  };
  for (const auto& c : cases) {
    const auto decoded = crypto::decode_ed25519_public_key(*from_hex(c.hex));
    ASSERT_FALSE(decoded) << c.hex;
    EXPECT_EQ(decoded.error().code(), c.code) << c.hex;
  }
}

// The key encoding is short enough to be embedded whole instead of hashed: 00 is the identity code
// and 24 the length, 36 bytes. This is why the public key can be read back out of the id. Those
// fixed leading bytes also give the text its constant start.
TEST(PeerId, IsTheIdentityMultihashOfTheEncodedKey) {
  const auto identity = test_identity();
  const auto id = PeerId::from_public_key(identity.public_key());
  EXPECT_EQ(to_hex(id.bytes()), std::string("0024") + kEncodedPublicKeyHex);
  EXPECT_TRUE(id.to_text().starts_with("12D3KooW"));
  const auto parsed = PeerId::from_text(id.to_text());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, id);
  EXPECT_EQ(parsed->ed25519_public_key(), identity.public_key());
}

// Covers base58 text and the CID form, which starts with "b" for base32. An id starting with "Qm"
// holds a SHA-256 hash of the key, so no public key can be recovered from it.
TEST(PeerId, ParsesTheDocumentExamplesInBothTextForms) {
  const auto ed = PeerId::from_text("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  ASSERT_TRUE(ed);
  EXPECT_TRUE(ed->ed25519_public_key());
  EXPECT_EQ(ed->to_text(), "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");

  const auto legacy = PeerId::from_text("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  ASSERT_TRUE(legacy);
  EXPECT_FALSE(legacy->ed25519_public_key());
  // Two header bytes, 12 for sha2-256 and 20 for the length, plus a 32-byte digest.
  EXPECT_EQ(legacy->bytes().size(), 34u);

  const auto cid = PeerId::from_text("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  ASSERT_TRUE(cid);
  // The first byte is the hash code, not the CID version, so the CID prefix has been dropped and
  // the id holds the bare multihash.
  EXPECT_EQ(cid->bytes()[0], 0x12);
  EXPECT_EQ(cid->bytes().size(), 34u);
}

TEST(PeerId, RefusesMalformedTexts) {
  // Includes bare prefixes, a "Qm" id one character short, and a base32 text ending in "1", which
  // that alphabet lacks.
  for (const char* bad :
       {"", "12D3KooW", "Qm", "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5", "b",
        "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqx1", "not a peer id"}) {
    EXPECT_FALSE(PeerId::from_text(bad)) << bad;
  }
}

// Each component is a varint protocol code followed by its value. Ports are two bytes, high byte
// first, so 4001 is 0fa1. Codes above 127 take two bytes: udp is 273 = 2 * 128 + 17, written 91
// 02. Names carry a length first, such as 11 hex for the 17 characters of relay.example.com.
TEST(Multiaddr, TextAndBinaryFormsAgree) {
  struct Case {
    const char* text;
    const char* hex;
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", "047f000001060fa1"},
      {"/ip4/0.0.0.0/tcp/0", "0400000000060000"},
      {"/ip6/::1/tcp/80", "2900000000000000000000000000000001060050"},
      {"/ip4/1.2.3.4/udp/4001/quic-v1", "040102030491020fa1cd03"},
      {"/dns4/relay.example.com/tcp/4001", "361172656c61792e6578616d706c652e636f6d060fa1"},
      {"/dnsaddr/example.com", "380b6578616d706c652e636f6d"},
      {"/ip4/10.0.0.1/tcp/4001/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/"
       "p2p-circuit",
       nullptr},
  };
  for (const auto& c : cases) {
    const auto parsed = Multiaddr::parse(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->to_string(), c.text);
    const Bytes bytes = parsed->to_bytes();
    // A null hex marks a row checked by round trip alone.
    if (c.hex != nullptr) {
      EXPECT_EQ(to_hex(bytes), c.hex) << c.text;
    }
    const auto back = Multiaddr::from_bytes(bytes);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, *parsed);
  }
}

TEST(Multiaddr, EveryAddressWithinTheBinaryLimitParsesBackFromItsText) {
  // /p2p-circuit grows the most when written out (2 bytes, 12 characters);
  // an address of nothing else at the limit must still read back.
  core::Bytes binary;
  // Stops at the limit, or one byte below it if the limit is odd, so a component is never cut in
  // half.
  while (binary.size() + 2 <= kMaxMultiaddrLen) {
    binary.push_back(0xa2);
    binary.push_back(0x02);
  }
  auto address = Multiaddr::from_bytes(binary);
  ASSERT_TRUE(address) << address.error();
  const std::string text = address->to_string();
  EXPECT_EQ(text.size(), 6 * binary.size());
  auto reparsed = Multiaddr::parse(text);
  ASSERT_TRUE(reparsed) << reparsed.error();
  EXPECT_EQ(*reparsed, *address);
  // One component more is over the binary limit either way.
  EXPECT_FALSE(Multiaddr::parse(text + "/p2p-circuit/p2p-circuit"));
}

// The old name /ipfs/ is accepted on input but written back as /p2p/, so both spellings compare
// equal once parsed.
TEST(Multiaddr, ParsesPeerIdsAndTheOldName) {
  const auto addr = Multiaddr::parse(
      "/ip4/10.0.0.1/tcp/1/ipfs/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  ASSERT_TRUE(addr);
  EXPECT_EQ(addr->to_string(),
            "/ip4/10.0.0.1/tcp/1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  ASSERT_TRUE(addr->peer_id());
  EXPECT_EQ(addr->peer_id()->to_text(), "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA");
  EXPECT_EQ(addr->without_peer_id().to_string(), "/ip4/10.0.0.1/tcp/1");
  EXPECT_EQ(addr->without_peer_id().with_peer_id(*addr->peer_id()), *addr);
}

TEST(Multiaddr, RefusesMalformedTexts) {
  for (const char* bad :
       {"", "ip4/1.2.3.4", "/", "/ip4", "/ip4/", "/ip4/1.2.3", "/ip4/1.2.3.256", "/ip4/1.2.3.4/tcp",
        "/ip4/1.2.3.4/tcp/65536", "/ip4/1.2.3.4/tcp/-1", "/ip4/1.2.3.4/tcp/08x", "/ip6/1.2.3.4",
        "/ip4//tcp/1", "/tcp/1/bogus/2", "/p2p/notapeer", "/dns4/", "/dns/a\xd1", "/dns/a b"}) {
    EXPECT_FALSE(Multiaddr::parse(bad)) << bad;
  }
}

TEST(Multiaddr, RefusesMalformedBinary) {
  // Among these are an address cut after three of four bytes (047f0000), tcp without a port, a
  // padded code (8000), a peer id of length zero (a50300) and an empty dns4 name (3600). In
  // 36022f2f the name is "//", which could not be told from separators in the text form.
  for (const char* bad : {"", "04", "047f0000", "047f00000106", "ff", "8000", "a503", "a50300",
                          "a50301ff", "3600", "36022f2f", "d203"}) {
    EXPECT_FALSE(Multiaddr::from_bytes(*from_hex(bad))) << bad;
  }
}

// The stated length must match the bytes present, so one extra byte fails. SHA-256 also fixes the
// length at 32, whereas the identity code takes the two bytes of the last case as they are.
TEST(Multihash, DecodesKnownCodesOnly) {
  const Bytes digest = multihash::sha2_256(core::as_bytes("abc"));
  EXPECT_EQ(to_hex(digest), "1220ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(multihash::decode(digest));
  Bytes longer = digest;
  longer.push_back(0);
  EXPECT_FALSE(multihash::decode(longer));
  EXPECT_FALSE(multihash::decode(*from_hex("1201aa")));  // short sha2-256
  EXPECT_FALSE(multihash::decode(*from_hex("1301aa")));  // unknown code
  EXPECT_TRUE(multihash::decode(*from_hex("0002aabb")));
}

TEST(IpScope, TellsGlobalAddressesFromSpecialRanges) {
  struct Case {
    // Expected result with the default scope; the next two fields each switch on one exception
    // alone, which shows that neither option widens the other's range.
    const char* address;
    bool global;
    bool global_with_documentation;
    bool global_with_loopback;
  };
  const Case cases[] = {
      {"/ip4/8.8.8.8/tcp/1", true, true, true},
      {"/ip4/1.0.0.1", true, true, true},
      {"/ip4/10.1.2.3/tcp/4001", false, false, false},
      {"/ip4/172.16.0.1", false, false, false},
      {"/ip4/172.32.0.1", true, true, true},
      {"/ip4/192.168.1.1", false, false, false},
      {"/ip4/100.64.0.1", false, false, false},
      {"/ip4/127.0.0.1", false, false, true},
      {"/ip4/169.254.9.9", false, false, false},
      {"/ip4/0.0.0.0", false, false, false},
      {"/ip4/224.0.0.251", false, false, false},
      {"/ip4/255.255.255.255", false, false, false},
      {"/ip4/198.18.0.1", false, false, false},
      {"/ip4/192.0.2.7/tcp/4001", false, true, false},
      {"/ip4/198.51.100.1", false, true, false},
      {"/ip4/203.0.113.200/udp/1/quic-v1", false, true, false},
      {"/ip4/203.0.114.1", true, true, true},
      {"/ip6/2606:4700::1111", true, true, true},
      {"/ip6/::1", false, false, true},
      {"/ip6/fe80::1", false, false, false},
      {"/ip6/fd00::1", false, false, false},
      {"/ip6/ff02::1", false, false, false},
      {"/ip6/2001:db8::1", false, true, false},
      {"/ip6/::ffff:10.0.0.1", false, false, false},
      {"/ip6/::ffff:8.8.4.4", true, true, true},
      {"/ip6/::ffff:127.0.0.2", false, false, true},
      {"/dns4/example.com/tcp/1", false, false, false},
      {"/p2p-circuit", false, false, false},
  };
  for (const auto& c : cases) {
    const auto address = Multiaddr::parse(c.address);
    ASSERT_TRUE(address) << c.address;
    EXPECT_EQ(is_global(*address), c.global) << c.address;
    EXPECT_EQ(is_global(*address, AddressScope{.documentation_is_global = true}),
              c.global_with_documentation)
        << c.address;
    EXPECT_EQ(is_global(*address, AddressScope{.loopback_is_global = true}), c.global_with_loopback)
        << c.address;
  }
}

}  // namespace
}  // namespace tavoku::p2p
