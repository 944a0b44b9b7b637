// The replay cache, the rate limiter and the socket admission: the memories
// that bound how often, and how much at once, something may happen.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tavoku/registry/client_key.hpp"
#include "tavoku/registry/rate_limiter.hpp"
#include "tavoku/registry/replay_cache.hpp"
#include "tavoku/registry/socket_admission.hpp"

namespace tavoku::registry {
namespace {

// Distinct bytes for each n below 65536.
core::Bytes signature(unsigned n) {
  core::Bytes bytes(64, static_cast<std::uint8_t>(n));
  bytes[1] = static_cast<std::uint8_t>(n >> 8);
  return bytes;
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

ApiReply reply_of(std::string text) {
  return {200, std::move(text)};
}

TEST(ReplayCache, ACopyGetsTheFirstReplyAndDoesNotRunAgain) {
  ReplayCache cache(10);
  int runs = 0;
  auto call = [&](std::string text) {
    return [&runs, text] {
      ++runs;
      return reply_of(text);
    };
  };
  EXPECT_EQ(cache.once(signature(1), 1000, 500, call("first")).body, "first");
  const auto copy = cache.once(signature(1), 1000, 999, call("second"));
  EXPECT_EQ(copy.status, 200u);
  EXPECT_EQ(copy.body, "first");
  EXPECT_EQ(runs, 1);
  // Another signature is another call, and an expired entry is forgotten.
  EXPECT_EQ(cache.once(signature(2), 1000, 999, call("other")).body, "other");
  EXPECT_EQ(cache.once(signature(1), 2000, 1000, call("again")).body, "again");
  EXPECT_EQ(runs, 3);
}

TEST(ReplayCache, RefusesWhatItCannotAnswerFromTheFirstReply) {
  ReplayCache cache(2);
  int runs = 0;
  const auto count = [&] {
    ++runs;
    return reply_of("ok");
  };
  // Full: nothing runs.
  cache.once(signature(1), 100, 0, count);
  cache.once(signature(2), 100, 0, count);
  const auto full = cache.once(signature(3), 100, 0, count);
  EXPECT_EQ(full.status, 503u);
  EXPECT_EQ(runs, 2);
  cache.prune(100);

  // A first copy that threw left no reply to give.
  EXPECT_THROW(
      cache.once(signature(4), 200, 100, [&]() -> ApiReply { throw std::runtime_error("x"); }),
      std::runtime_error);
  const auto after_throw = cache.once(signature(4), 200, 100, count);
  EXPECT_EQ(after_throw.status, 401u);
  EXPECT_NE(after_throw.body.find("replayed signature"), std::string::npos);
  EXPECT_EQ(runs, 2);
}

TEST(ReplayCache, KeepsABoundedSetOfReplies) {
  ReplayCache cache(1000);
  const struct {
    const char* name;
    std::size_t distinct_before;  // other replies kept first
    std::size_t body_size;
    bool kept;
  } cases[] = {
      {"small", 0, 100, true},
      {"at the size bound", 0, 1024, true},
      {"past the size bound", 0, 1025, false},
      {"past the count bound", 300, 10, false},
  };
  unsigned fill = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t i = 0; i < c.distinct_before; ++i) {
      cache.once(signature(++fill), 100, 0,
                 [&] { return reply_of("filler " + std::to_string(i)); });
    }
    const std::string body(c.body_size, 'b');
    const auto sig = signature(++fill);
    cache.once(sig, 100, 0, [&] { return reply_of(body); });
    const auto copy = cache.once(sig, 100, 0, [] { return reply_of("ran again"); });
    EXPECT_EQ(copy.body == body, c.kept);
    EXPECT_EQ(copy.status == 401u, !c.kept);
  }
}

TEST(ReplayCache, CopiesArrivingTogetherRunOnce) {
  ReplayCache cache(10);
  std::atomic<int> runs = 0;
  std::vector<ApiReply> replies(8);
  std::vector<std::thread> threads;
  for (auto& reply : replies) {
    threads.emplace_back([&] {
      reply = cache.once(signature(7), 1000, 0, [&] {
        ++runs;
        // Long enough for the other copies to arrive while this one runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return reply_of("done");
      });
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(runs, 1);
  for (const auto& reply : replies) {
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "done");
  }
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

TEST(SocketAdmission, HoldsEveryLimitAndGivesPlacesBack) {
  SocketAdmission admission({2, 3, 4});
  std::vector<SocketAdmission::Ticket> held;
  auto admit = [&](AccountId account, std::string_view address) -> unsigned {
    auto ticket = admission.admit(account, address);
    if (!ticket) {
      const auto& text = ticket.error().message;
      EXPECT_NE(text.find("rate limit"), std::string::npos) << text;
      return ticket.error().status;
    }
    held.push_back(std::move(*ticket));
    return 101;
  };
  EXPECT_EQ(admit(1, "192.0.2.1"), 101u);
  EXPECT_EQ(admit(1, "192.0.2.1"), 101u);
  EXPECT_EQ(admit(1, "192.0.2.9"), 429u);  // the account's two
  EXPECT_EQ(admit(2, "192.0.2.1"), 101u);
  EXPECT_EQ(admit(3, "192.0.2.1"), 429u);  // the address's three
  EXPECT_EQ(admit(3, "192.0.2.2"), 101u);
  EXPECT_EQ(admit(4, "192.0.2.3"), 503u);  // the server's four
  EXPECT_EQ(admission.open(), 4u);

  // A dropped ticket gives its place back to the account, the address and
  // the total alike.
  held.erase(held.begin());
  EXPECT_EQ(admission.open(), 3u);
  EXPECT_EQ(admit(1, "192.0.2.1"), 101u);
  held.erase(held.begin());
  EXPECT_EQ(admit(4, "192.0.2.3"), 101u);

  // A moved ticket is given back once, by its new holder.
  auto moved = std::move(held.back());
  held.pop_back();
  EXPECT_EQ(admission.open(), 4u);
  moved = SocketAdmission::Ticket();
  EXPECT_EQ(admission.open(), 3u);
}

TEST(SocketAdmission, ATicketMayOutliveTheAdmission) {
  SocketAdmission::Ticket ticket;
  {
    SocketAdmission admission({1, 1, 1});
    ticket = std::move(admission.admit(1, "a").value());
  }
  ticket = SocketAdmission::Ticket();  // gives back to counts that are still there
}

TEST(ClientKey, GroupsIpv6ByItsSlash64) {
  namespace ip = boost::asio::ip;
  const struct {
    const char* address;
    const char* key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},  // IPv4 on a dual-stack socket
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_key(ip::make_address(c.address)), c.key) << c.address;
  }
}

// Behind a reverse proxy every connection comes from the proxy; the client
// is the address the proxy puts last in X-Forwarded-For, and only a proxy
// the operator named is believed.
TEST(ClientKey, BelievesForwardedForOnlyFromTrustedProxies) {
  namespace ip = boost::asio::ip;
  const ip::address proxies[] = {ip::make_address("127.0.0.1"), ip::make_address("2001:db8::1")};
  const struct {
    const char* peer;
    const char* forwarded_for;
    const char* key;
  } cases[] = {
      {"127.0.0.1", "203.0.113.7", "203.0.113.7"},
      {"::ffff:127.0.0.1", "203.0.113.7", "203.0.113.7"},  // the proxy on a dual-stack socket
      {"2001:db8::1", "2001:db8:5:6::9", "2001:db8:5:6::/64"},
      // A client may send its own header; the proxy appends what it saw.
      {"127.0.0.1", "198.51.100.1, 203.0.113.7", "203.0.113.7"},
      {"127.0.0.1", "198.51.100.1,203.0.113.7 ", "203.0.113.7"},
      // Nothing usable: the proxy's own address.
      {"127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.1", "203.0.113.7, unknown", "127.0.0.1"},
      {"127.0.0.1", "203.0.113.7:4000", "127.0.0.1"},
      // Anyone else's header counts for nothing.
      {"192.0.2.9", "203.0.113.7", "192.0.2.9"},
      {"127.0.0.2", "203.0.113.7", "127.0.0.2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(forwarded_client_key(ip::make_address(c.peer), proxies, c.forwarded_for), c.key)
        << c.peer << " / " << c.forwarded_for;
  }
  EXPECT_EQ(forwarded_client_key(ip::make_address("127.0.0.1"), {}, "203.0.113.7"), "127.0.0.1");
}

}  // namespace
}  // namespace tavoku::registry
