// The replay cache and the rate limiter: the two memories that bound how
// often something may happen.

#include <gtest/gtest.h>

#include "tavoku/registry/rate_limiter.hpp"
#include "tavoku/registry/replay_cache.hpp"

namespace tavoku::registry {
namespace {

core::Bytes signature(std::uint8_t fill) {
  return core::Bytes(64, fill);
}

TEST(ReplayCache, HonoursASignatureOnceUntilItExpires) {
  ReplayCache cache(10);
  EXPECT_EQ(cache.remember(signature(1), 1000, 500), ReplayCache::Outcome::Fresh);
  EXPECT_EQ(cache.remember(signature(1), 1000, 999), ReplayCache::Outcome::Replayed);
  EXPECT_EQ(cache.remember(signature(2), 1000, 999), ReplayCache::Outcome::Fresh);
  auto almost = signature(1);
  almost[63] ^= 1;
  EXPECT_EQ(cache.remember(almost, 1000, 999), ReplayCache::Outcome::Fresh);
  // At its expiry the entry goes (the window check refuses it from then on).
  EXPECT_EQ(cache.remember(signature(1), 2000, 1000), ReplayCache::Outcome::Fresh);
}

TEST(ReplayCache, AFullCacheRefusesRatherThanForgets) {
  ReplayCache cache(2);
  EXPECT_EQ(cache.remember(signature(1), 100, 0), ReplayCache::Outcome::Fresh);
  EXPECT_EQ(cache.remember(signature(2), 200, 0), ReplayCache::Outcome::Fresh);
  EXPECT_EQ(cache.remember(signature(3), 200, 50), ReplayCache::Outcome::Full);
  EXPECT_EQ(cache.remember(signature(1), 300, 50), ReplayCache::Outcome::Replayed);
  EXPECT_EQ(cache.remember(signature(3), 200, 100), ReplayCache::Outcome::Fresh);
  cache.prune(200);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(RateLimiter, CountsEventsInASlidingWindow) {
  RateLimiter limiter({2, 3600, 100});
  EXPECT_TRUE(limiter.try_acquire("a", 0));
  EXPECT_TRUE(limiter.would_allow("a", 10));
  EXPECT_TRUE(limiter.would_allow("a", 10));  // asking does not count
  EXPECT_TRUE(limiter.try_acquire("a", 10));
  EXPECT_FALSE(limiter.try_acquire("a", 20));
  EXPECT_TRUE(limiter.try_acquire("b", 20));  // keys are separate
  EXPECT_FALSE(limiter.try_acquire("a", 3599));
  EXPECT_TRUE(limiter.try_acquire("a", 3600));  // the first event left the window
  EXPECT_FALSE(limiter.try_acquire("a", 3605));
}

TEST(RateLimiter, BoundsTheKeysItTracks) {
  RateLimiter limiter({5, 60, 2});
  EXPECT_TRUE(limiter.try_acquire("a", 0));
  EXPECT_TRUE(limiter.try_acquire("b", 0));
  EXPECT_FALSE(limiter.try_acquire("c", 30));  // both others still active
  EXPECT_TRUE(limiter.try_acquire("a", 30));   // known keys go on
  EXPECT_TRUE(limiter.try_acquire("c", 61));   // "b" has aged out
  limiter.prune(200);
  EXPECT_TRUE(limiter.try_acquire("d", 200));
  EXPECT_TRUE(limiter.try_acquire("e", 200));
}

}  // namespace
}  // namespace tavoku::registry
