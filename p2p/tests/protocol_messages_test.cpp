#include <gtest/gtest.h>

#include "tavoku/core/hex.hpp"
#include "tavoku/p2p/protocols/cbor_bytes.hpp"
#include "tavoku/p2p/protocols/direct_messages.hpp"
#include "tavoku/p2p/protocols/identify_message.hpp"

namespace tavoku::p2p {
namespace {

using core::Bytes;
using core::from_hex;
using core::to_hex;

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
  for (const char* bad : {"", "a0", "60", "00", "8120", "81190100", "820102ff", "8000", "9f01",
                          "5f41ff", "9c", "81f5", "9fc0ff"}) {
    for (std::size_t piece : {1u, 64u}) {
      EXPECT_FALSE(decode_in_pieces(*from_hex(bad), 1000, piece)) << bad << " " << piece;
    }
  }
}

TEST(CborBytes, LimitCountsEncodedBytesAndClaimedLengths) {
  const Bytes encoded = cbor::encode_bytes(Bytes(100, 0xff));  // 202 bytes
  EXPECT_TRUE(decode_in_pieces(encoded, 202, 64));
  auto refused = decode_in_pieces(encoded, 201, 64);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), Errc::TooLarge);
  // A header that claims more items than the limit could ever hold.
  auto claimed = decode_in_pieces(*from_hex("9b0000000100000000"), 1000, 1);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().code(), Errc::TooLarge);
}

// Feeds the reader a request of `items` bytes that all take two encoded
// bytes, the worst case, without building the request in memory.
Result<std::size_t> feed_worst_case(std::uint32_t items) {
  cbor::BytesDecoder decoder(direct_messages::kMaxRequestBytes);
  const Bytes head{0x9a, static_cast<std::uint8_t>(items >> 24),
                   static_cast<std::uint8_t>(items >> 16), static_cast<std::uint8_t>(items >> 8),
                   static_cast<std::uint8_t>(items)};
  if (auto fed = decoder.feed(head); !fed) return std::unexpected(fed.error());
  Bytes chunk;
  for (int i = 0; i < 32768; ++i)
    chunk.insert(chunk.end(), {0x18, 0xff});
  std::uint64_t left = items;
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, 32768));
    if (auto fed = decoder.feed({chunk.data(), 2 * n}); !fed) return std::unexpected(fed.error());
    left -= n;
  }
  auto bytes = decoder.finish();
  if (!bytes) return std::unexpected(bytes.error());
  return bytes->size();
}

TEST(DirectMessages, RequestLimitLetsTheLargestAcceptedMessageThrough) {
  auto largest = feed_worst_case(direct_messages::kMaxMessageBytes);
  ASSERT_TRUE(largest) << largest.error();
  EXPECT_EQ(*largest, direct_messages::kMaxMessageBytes);
  auto above = feed_worst_case(direct_messages::kMaxMessageBytes + 1);
  ASSERT_FALSE(above);
  EXPECT_EQ(above.error().code(), Errc::TooLarge);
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
  encoded.insert(encoded.end(), extra.begin(), extra.end());
  auto decoded = identify::decode(encoded);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->protocol_version, info.protocol_version);
  EXPECT_EQ(decoded->agent_version, info.agent_version);
  EXPECT_EQ(decoded->public_key, info.public_key);
  EXPECT_EQ(decoded->listen_addrs, info.listen_addrs);
  EXPECT_EQ(decoded->observed_addr, info.observed_addr);
  EXPECT_EQ(decoded->protocols, info.protocols);
  EXPECT_FALSE(identify::decode(*from_hex("2a05616263")));  // truncated
}

}  // namespace
}  // namespace tavoku::p2p
