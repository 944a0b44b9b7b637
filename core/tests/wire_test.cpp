#include <gtest/gtest.h>

#include "tavoku/core/codec.hpp"
#include "tavoku/core/envelope.hpp"
#include "tavoku/core/hex.hpp"

namespace tavoku::core {
namespace {

std::string rep(std::string_view byte_hex, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += byte_hex;
  return out;
}

template <std::size_t N>
ByteArray<N> filled(std::uint8_t value) {
  ByteArray<N> a;
  a.fill(value);
  return a;
}

struct Golden {
  const char* name;
  WireMessage message;
  std::string hex;
};

// Each encoding written out by hand from the field layout.
std::vector<Golden> goldens() {
  std::vector<Golden> g;
  g.push_back({"KeyExchangeInit",
               KeyExchangeInit{filled<32>(0x11), filled<32>(0x22), filled<32>(0x33),
                               0x0102030405060708, Bytes(64, 0x44)},
               "00000000" + rep("11", 32) + rep("22", 32) + rep("33", 32) + "0807060504030201" +
                   "4000000000000000" + rep("44", 64)});
  g.push_back(
      {"KeyExchangeResponse",
       KeyExchangeResponse{filled<32>(0x01), filled<32>(0x02), filled<32>(0x03), 1, Bytes{0xee}},
       "01000000" + rep("01", 32) + rep("02", 32) + rep("03", 32) + "0100000000000000" +
           "0100000000000000" + "ee"});
  g.push_back({"EncryptedDm", EncryptedDm{filled<12>(0xaa), Bytes{1, 2, 3}},
               "02000000" + rep("aa", 12) + "0300000000000000" + "010203"});
  g.push_back({"HistoryRequest", HistoryRequest{filled<32>(0x07), 0x10, 50},
               "03000000" + rep("07", 32) + "1000000000000000" + "32000000"});
  g.push_back(
      {"HistoryResponse",
       HistoryResponse{{HistoryMessage{filled<32>(0x01), "x", 5, filled<32>(0x02), true}}, false},
       "04000000" + std::string("0100000000000000") + rep("01", 32) + "0100000000000000" + "78" +
           "0500000000000000" + rep("02", 32) + "01" + "00"});
  g.push_back({"ProfileUpdate",
               ProfileUpdate{filled<32>(0x09), std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt, "b", std::nullopt, 7},
               "05000000" + rep("09", 32) + "00000000" + "01" + "0100000000000000" + "62" + "00" +
                   "0700000000000000"});
  g.push_back({"ProfileRequest", ProfileRequest{}, "06000000"});
  g.push_back({"Reserved7", Reserved7{}, "07000000"});
  g.push_back({"MessageDelete", MessageDelete{std::nullopt, 9},
               "08000000" + std::string("00") + "01" + "0900000000000000"});
  g.push_back({"MessageDelete by id", MessageDelete{filled<32>(0xcd), std::nullopt},
               "08000000" + std::string("01") + rep("cd", 32) + "00"});
  g.push_back({"Reserved9", Reserved9{}, "09000000"});
  g.push_back({"Reserved10", Reserved10{}, "0a000000"});
  return g;
}

TEST(WireTest, EveryMessageKindHasItsFixedEncoding) {
  for (const auto& g : goldens()) {
    EXPECT_EQ(to_hex(codec::encode(g.message)), g.hex) << g.name;
    auto back = codec::decode<WireMessage>(*from_hex(g.hex));
    ASSERT_TRUE(back.has_value()) << g.name << ": " << back.error();
    EXPECT_EQ(*back, g.message) << g.name;
  }
}

TEST(WireTest, DirectMessageWithAttachmentHasItsFixedEncoding) {
  DirectMessage dm{"hi", 1000, std::nullopt,
                   FileAttachment{"a.txt", "text/plain", 3, "YWJj", filled<32>(0x55)}};
  const std::string hex =
      "0200000000000000"
      "6869"              // content "hi"
      "e803000000000000"  // timestamp_ms 1000
      "00"                // content_id absent
      "01"                // attachment present
      "0500000000000000"
      "612e747874"  // "a.txt"
      "0a00000000000000"
      "746578742f706c61696e"  // "text/plain"
      "0300000000000000"      // size 3
      "0400000000000000"
      "59574a6a"        // "YWJj"
      + rep("55", 32);  // hash
  EXPECT_EQ(to_hex(codec::encode(dm)), hex);
  EXPECT_EQ(codec::decode<DirectMessage>(*from_hex(hex)), dm);
}

TEST(WireTest, RefusesUnknownKindsAndMalformedRecords) {
  struct Case {
    const char* name;
    std::string hex;
    std::string_view text_start;
  };
  const Case cases[] = {
      {"index 11", "0b000000", "invalid variant index 11"},
      {"index 2^32-1", "ffffffff", "invalid variant index 4294967295"},
      {"reserved with a payload byte",
       "07000000"
       "00",
       codec::kTrailingBytesText},
      {"MessageDelete with option tag 2",
       "08000000"
       "02",
       "invalid option tag 2"},
      {"HistoryResponse with has_more 2",
       "04000000"
       "0000000000000000"
       "02",
       "invalid bool value 2"},
      {"EncryptedDm cut short", "02000000" + rep("aa", 11), "unexpected end of input"},
  };
  for (const auto& c : cases) {
    auto r = codec::decode<WireMessage>(*from_hex(c.hex));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Serialization) << c.name;
    EXPECT_TRUE(r.error().text().starts_with(c.text_start)) << c.name << ": " << r.error();
  }
  // Invalid UTF-8 in a DirectMessage's content.
  auto bad_text =
      codec::decode<DirectMessage>(*from_hex("0100000000000000"
                                             "ff"
                                             "0000000000000000"
                                             "00"
                                             "00"));
  ASSERT_FALSE(bad_text.has_value());
  EXPECT_TRUE(bad_text.error().text().starts_with("text is not valid UTF-8"));
}

TEST(ContentIdTest, IsTheHashOfTheEncodedWireMessage) {
  // b3sum over 02000000 || aa*12 || 0300000000000000 || 010203.
  const EncryptedDm dm{filled<12>(0xaa), Bytes{1, 2, 3}};
  EXPECT_EQ(to_hex(content_id(dm)),
            "5ebbfaf3a83b4ba848ffc709e499b92161c74d38afe8839edf6d31943cb454a0");
  EncryptedDm other = dm;
  other.nonce[0] ^= 1;
  EXPECT_NE(content_id(other), content_id(dm));
}

class EnvelopeTest : public testing::Test {
 protected:
  Identity alice = Identity::generate();
  WireMessage message = MessageDelete{std::nullopt, 42};
};

TEST_F(EnvelopeTest, SealsAndOpens) {
  const SignedEnvelope env = seal_envelope(message, alice);
  EXPECT_EQ(env.sender_pubkey, alice.public_key());
  EXPECT_EQ(env.signature.size(), 64u);
  EXPECT_EQ(env.payload, codec::encode(message));

  const Bytes encoded = encode_envelope(env);
  // MessageDelete{absent, 42} is 14 bytes.
  EXPECT_EQ(to_hex(encoded), "0e00000000000000" + to_hex(env.payload) + alice.public_key_hex() +
                                 "4000000000000000" + to_hex(env.signature));
  auto decoded = decode_envelope(encoded);
  ASSERT_TRUE(decoded.has_value());
  auto opened = open_envelope(*decoded);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->message, message);
  EXPECT_EQ(opened->sender, alice.public_key());
}

TEST_F(EnvelopeTest, OuterEnvelopeIgnoresTrailingBytesButThePayloadDoesNot) {
  Bytes encoded = encode_envelope(seal_envelope(message, alice));
  encoded.insert(encoded.end(), {0xde, 0xad});
  auto decoded = decode_envelope(encoded);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_TRUE(open_envelope(*decoded).has_value());

  // A correctly signed payload with one byte after the WireMessage.
  SignedEnvelope env;
  env.payload = codec::encode(message);
  env.payload.push_back(0);
  env.sender_pubkey = alice.public_key();
  const auto sig = alice.sign(env.payload);
  env.signature.assign(sig.begin(), sig.end());
  auto opened = open_envelope(env);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().to_string(),
            "serialization error: Slice had bytes remaining after deserialization");
}

TEST_F(EnvelopeTest, OpenChecksInOrder) {
  const SignedEnvelope good = seal_envelope(message, alice);
  // y = 2 has no x on the curve.
  const auto not_a_point =
      *from_hex_array<32>("0200000000000000000000000000000000000000000000000000000000000000");

  struct Case {
    const char* name;
    SignedEnvelope envelope;
    CoreError error;
  };
  auto with = [&](auto change) {
    SignedEnvelope e = good;
    change(e);
    return e;
  };
  const Case cases[] = {
      {"bad key and short signature", with([&](SignedEnvelope& e) {
         e.sender_pubkey = not_a_point;
         e.signature.pop_back();
       }),
       CoreError::identity(std::string(kInvalidPublicKeyText))},
      {"63-byte signature", with([](SignedEnvelope& e) { e.signature.pop_back(); }),
       CoreError::crypto("invalid signature length")},
      {"65-byte signature", with([](SignedEnvelope& e) { e.signature.push_back(0); }),
       CoreError::crypto("invalid signature length")},
      {"empty signature", with([](SignedEnvelope& e) { e.signature.clear(); }),
       CoreError::crypto("invalid signature length")},
      {"signature by someone else",
       with([](SignedEnvelope& e) { e.sender_pubkey = Identity::generate().public_key(); }),
       CoreError::invalid_signature()},
      {"changed payload", with([](SignedEnvelope& e) { e.payload.back() ^= 1; }),
       CoreError::invalid_signature()},
  };
  for (const auto& c : cases) {
    auto r = open_envelope(c.envelope);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error();
  }

  // A signed payload that is not a WireMessage.
  SignedEnvelope unknown;
  unknown.payload = *from_hex("0b000000");
  unknown.sender_pubkey = alice.public_key();
  const auto sig = alice.sign(unknown.payload);
  unknown.signature.assign(sig.begin(), sig.end());
  auto r = open_envelope(unknown);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Serialization);
}

}  // namespace
}  // namespace tavoku::core
