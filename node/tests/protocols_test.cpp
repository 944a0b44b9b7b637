#include "tavoku/node/protocols.hpp"

#include <gtest/gtest.h>

#include "tavoku/p2p/protocols/cbor_bytes.hpp"

namespace tavoku::node {
namespace {

// Feeds the reader a request of `items` bytes that all take two encoded
// bytes, the worst case, without building the request in memory.
p2p::Result<std::uint64_t> feed_worst_case(std::uint32_t items) {
  p2p::cbor::BytesDecoder decoder(kMaxRequestBytes, kMaxMessageBytes);
  const core::Bytes head{0x9a, static_cast<std::uint8_t>(items >> 24),
                         static_cast<std::uint8_t>(items >> 16),
                         static_cast<std::uint8_t>(items >> 8), static_cast<std::uint8_t>(items)};
  if (auto fed = decoder.feed(head); !fed) return std::unexpected(fed.error());
  core::Bytes chunk;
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
  // What was kept, or (above what the node keeps) what was counted.
  return decoder.discarding() ? decoder.decoded() : bytes->size();
}

TEST(DirectMessages, RequestLimitLetsTheLargestAcceptedMessageThrough) {
  auto largest = feed_worst_case(kMaxMessageBytes);
  ASSERT_TRUE(largest) << largest.error();
  EXPECT_EQ(*largest, kMaxMessageBytes);
  auto above = feed_worst_case(kMaxMessageBytes + 1);
  ASSERT_FALSE(above);
  EXPECT_EQ(above.error().code(), p2p::Errc::TooLarge);
}

}  // namespace
}  // namespace tavoku::node
