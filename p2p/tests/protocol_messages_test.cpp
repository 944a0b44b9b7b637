/*
 * Tests two wire codecs: byte strings carried as CBOR arrays of integers, and the identify
 * message. The CBOR cases for accepted forms, refused forms and limits go through a helper that
 * feeds the decoder in pieces of a chosen size and then finishes it, so the cuts must not change
 * the answer. The test of what is kept drives the decoder directly, because it looks at the state
 * between feeding and finishing.
 */
#include <gtest/gtest.h>

#include "tavoku/core/hex.hpp"
#include "tavoku/p2p/protocols/cbor_bytes.hpp"
#include "tavoku/p2p/protocols/identify_message.hpp"

namespace tavoku::p2p {
namespace {

using core::Bytes;
using core::from_hex;
using core::to_hex;

// piece must be above zero or the loop would not advance. Empty input is never fed at all, so
// finish() alone has to refuse it.
Result<Bytes> decode_in_pieces(const Bytes& encoded, std::size_t limit, std::size_t piece) {
  cbor::BytesDecoder decoder(limit);
  for (std::size_t pos = 0; pos < encoded.size(); pos += piece) {
    const std::size_t n = std::min(piece, encoded.size() - pos);
    if (auto fed = decoder.feed({encoded.data() + pos, n}); !fed) {
      return std::unexpected(fed.error());
    }
  }
  return decoder.finish();
}

TEST(CborBytes, EncodesEachByteAsAnIntegerItem) {
  struct Case {
    const char* data;
    const char* encoded;
  };
  // Values and lengths up to 23 (0x17) fit in the initial byte, and from 24 on a byte follows 0x18
  // or 0x98. So ff00 becomes 82, 18 ff, 00, and the 24-byte case needs the header 98 18.
  const Case cases[] = {
      {"", "80"},
      {"00", "8100"},
      {"17", "8117"},
      {"18", "811818"},
      {"ff00", "8218ff00"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617",
       "98180001020304050607"
       "08090a0b0c0d0e0f1011121314151617"},
  };
  for (const auto& c : cases) {
    const Bytes data = *from_hex(c.data);
    const Bytes encoded = cbor::encode_bytes(data);
    EXPECT_EQ(to_hex(encoded), c.encoded) << c.data;
    EXPECT_EQ(cbor::encoded_size(data), encoded.size());
    // One-byte pieces cut inside every multi-byte header, while 1000 hands each case over whole.
    for (std::size_t piece : {1u, 2u, 5u, 1000u}) {
      auto decoded = decode_in_pieces(encoded, 1000, piece);
      ASSERT_TRUE(decoded) << c.data << " " << decoded.error();
      EXPECT_EQ(*decoded, data);
    }
  }
}

TEST(CborBytes, AcceptsTheOtherFormsGenericDecodersTake) {
  struct Case {
    const char* encoded;
    const char* data;
  };
  // An integer may be written wider than needed as long as its value fits a byte: 19 000a is 10
  // and 1a 000000ff is 255.
  const Case cases[] = {
      {"9f0118ff19000aff", "01ff0a"},  // indefinite array, wide integer
      {"9fff", ""},
      {"4301ff02", "01ff02"},  // byte string
      {"40", ""},
      {"811a000000ff", "ff"},
      {"99000100", "00"},  // length written wider than needed
  };
  for (const auto& c : cases) {
    auto decoded = decode_in_pieces(*from_hex(c.encoded), 1000, 1);
    ASSERT_TRUE(decoded) << c.encoded << " " << decoded.error();
    EXPECT_EQ(to_hex(*decoded), c.data);
  }
}

TEST(CborBytes, RefusesOtherItemsTrailingBytesAndIncompleteInput) {
  // In turn: nothing, a map, a text string, a bare integer, a negative integer, 256, a stray break
  // after a full array, a byte after an empty array, a missing break, an unclosed indefinite byte
  // string, a reserved length code, a boolean and a tag.
  for (const char* bad : {"", "a0", "60", "00", "8120", "81190100", "820102ff", "8000", "9f01",
                          "5f41ff", "9c", "81f5", "9fc0ff"}) {
    for (std::size_t piece : {1u, 64u}) {
      EXPECT_FALSE(decode_in_pieces(*from_hex(bad), 1000, piece)) << bad << " " << piece;
    }
  }
}

TEST(CborBytes, LimitCountsEncodedBytesAndClaimedLengths) {
  // The header 98 64 takes two bytes and each ff takes two as 18 ff, hence 202.
  const Bytes encoded = cbor::encode_bytes(Bytes(100, 0xff));  // 202 bytes
  EXPECT_TRUE(decode_in_pieces(encoded, 202, 64));
  auto refused = decode_in_pieces(encoded, 201, 64);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), Errc::TooLarge);
  // A header that claims more items than the limit could ever hold.
  auto claimed = decode_in_pieces(*from_hex("9b0000000100000000"), 1000, 1);
  // The header claims 2^32 items, each at least one byte long. None has been fed, so the refusal
  // comes from the claim alone.
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().code(), Errc::TooLarge);
}

TEST(CborBytes, CountsButDoesNotKeepAnItemAboveWhatIsKept) {
  // 40 bytes announced, 16 kept at most: read to the end, only counted.
  Bytes item{0x98, 40};
  item.insert(item.end(), 40, 0x07);
  cbor::BytesDecoder decoder(1000, 16);
  // These ten bytes are the two-byte header and 8 of the 40 items; the decision to discard must
  // already stand, since 40 is above 16.
  ASSERT_TRUE(decoder.feed({item.data(), 10}));
  EXPECT_EQ(decoder.declared_length(), std::optional<std::uint64_t>(40));
  EXPECT_TRUE(decoder.discarding());
  ASSERT_TRUE(decoder.feed({item.data() + 10, item.size() - 10}));
  EXPECT_EQ(decoder.decoded(), 40u);
  // A discarded item finishes without an error and with no bytes, so discarding() is what tells it
  // from an empty array.
  auto kept = decoder.finish();
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->empty());

  // The same without a length up front: dropped once it passes the limit.
  Bytes open{0x9f};
  open.insert(open.end(), 20, 0x01);
  open.push_back(0xff);
  cbor::BytesDecoder growing(1000, 16);
  ASSERT_TRUE(growing.feed(open));
  EXPECT_FALSE(growing.declared_length());
  EXPECT_TRUE(growing.discarding());
  EXPECT_EQ(growing.decoded(), 20u);
  EXPECT_TRUE(growing.finish()->empty());

  // At the limit everything is kept.
  Bytes exact{0x90};
  // 0x90 is an array of exactly 16 items, the last length that is still kept.
  exact.insert(exact.end(), 16, 0x02);
  cbor::BytesDecoder at_limit(1000, 16);
  ASSERT_TRUE(at_limit.feed(exact));
  EXPECT_EQ(at_limit.finish()->size(), 16u);
}

TEST(IdentifyMessage, RoundTripsAndSkipsWhatItCannotRead) {
  identify::Info info;
  info.protocol_version = "/tavoku/id/1.0.0";
  info.agent_version = "agent";
  info.public_key = {8, 1, 18, 0};
  info.listen_addrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/4001")};
  info.observed_addr = *Multiaddr::parse("/ip6/::1/tcp/1");
  info.protocols = {"/a", "/b"};
  Bytes encoded = identify::encode(info);
  // An address we cannot parse (/ws) and a signed peer record (field 8).
  const Bytes extra = *from_hex(
      "120a047f000001060fa1dd03"
      "42020102");
  // The first extra field repeats field 2, the listen addresses, with ten bytes ending in the /ws
  // code. Decoding must drop that one address and keep the one before it, which is why the lists
  // below compare equal.
  encoded.insert(encoded.end(), extra.begin(), extra.end());
  auto decoded = identify::decode(encoded);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->protocol_version, info.protocol_version);
  EXPECT_EQ(decoded->agent_version, info.agent_version);
  EXPECT_EQ(decoded->public_key, info.public_key);
  EXPECT_EQ(decoded->listen_addrs, info.listen_addrs);
  EXPECT_EQ(decoded->observed_addr, info.observed_addr);
  EXPECT_EQ(decoded->protocols, info.protocols);
  // 2a 05 announces five bytes for field 5 and only three follow.
  EXPECT_FALSE(identify::decode(*from_hex("2a05616263")));  // truncated
}

}  // namespace
}  // namespace tavoku::p2p
