// The rate limits and the record of signed changes as the service sees
// them, in memory and in PostgreSQL. Every case uses two views of the same
// state, as two registry processes would: one object in memory, two
// stores over two connection pools on one database for PostgreSQL.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tavoku/registry/postgres_state.hpp"
#include "tavoku/registry/postgres_storage.hpp"
#include "test_databases.hpp"

namespace tavoku::registry {
namespace {

struct StateBackend {
  const char* name;
  bool postgres;
};

void PrintTo(const StateBackend& backend, std::ostream* out) {
  *out << backend.name;
}

// Distinct bytes for each n below 65536.
core::Bytes signature(unsigned n) {
  core::Bytes bytes(64, static_cast<std::uint8_t>(n));
  bytes[1] = static_cast<std::uint8_t>(n >> 8);
  return bytes;
}

ApiReply reply_of(std::string text) {
  return {200, std::move(text)};
}

class StateStoreTest : public ::testing::TestWithParam<StateBackend> {
 protected:
  void SetUp() override {
    if (!GetParam().postgres) {
      stores_[0] = make_memory_state_store();
      return;
    }
    if (!testdb::postgres_test_url()) GTEST_SKIP() << testdb::kNoPostgres;
    database_ = testdb::make_postgres_database(
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_NE(database_, nullptr);
    for (auto& store : stores_) {
      auto pool = open_postgres_pool(database_->location(), {});
      ASSERT_TRUE(pool) << pool.error();
      store = make_postgres_state_store(std::move(*pool));
    }
  }
  void TearDown() override {
    stores_[0].reset();
    stores_[1].reset();
    database_.reset();
  }

  template <class T>
  using Views = std::array<std::shared_ptr<T>, 2>;

  // One rate limit as two processes see it.
  Views<RateLimit> rate_limit(const RateLimiter::Limits& limits) {
    std::shared_ptr<RateLimit> first = stores_[0]->rate_limit("test", limits);
    if (!stores_[1]) return {first, first};
    return {first, stores_[1]->rate_limit("test", limits)};
  }
  Views<ReplayRecord> replay_record(std::size_t capacity) {
    std::shared_ptr<ReplayRecord> first = stores_[0]->replay_record(capacity);
    if (!stores_[1]) return {first, first};
    return {first, stores_[1]->replay_record(capacity)};
  }

  std::unique_ptr<testdb::TestDatabase> database_;
  std::unique_ptr<StateStore> stores_[2];
};

TEST_P(StateStoreTest, RateLimitCountsInASlidingWindowAcrossProcesses) {
  const auto views = rate_limit({2, 3600, 100});
  const struct {
    int view;
    const char* key;
    std::int64_t now;
    bool asking_only;
    bool allowed;
  } steps[] = {
      {0, "a", 0, false, true},     {1, "a", 10, true, true},  // asking does not count
      {1, "a", 10, true, true},     {1, "a", 10, false, true},
      {0, "a", 20, false, false},   {1, "b", 20, false, true},  // keys are separate
      {0, "a", 3599, true, false},  {1, "a", 3599, false, false},
      {0, "a", 3600, false, true},  // the first event left the window
      {1, "a", 3605, false, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(::testing::Message() << step.key << " at " << step.now);
    auto& limit = *views[step.view];
    auto answer = step.asking_only ? limit.would_allow(step.key, step.now)
                                   : limit.try_acquire(step.key, step.now);
    ASSERT_TRUE(answer) << answer.error().detail;
    EXPECT_EQ(*answer, step.allowed);
  }
}

TEST_P(StateStoreTest, RateLimitBoundsTheActiveKeys) {
  const auto views = rate_limit({5, 60, 2});
  EXPECT_TRUE(views[0]->try_acquire("a", 0).value());
  EXPECT_TRUE(views[1]->try_acquire("b", 0).value());
  EXPECT_FALSE(views[0]->try_acquire("c", 30).value());  // both others still active
  EXPECT_TRUE(views[1]->try_acquire("a", 30).value());   // known keys go on
  EXPECT_TRUE(views[0]->try_acquire("c", 61).value());   // "b" has aged out
  views[0]->prune(200);
  views[1]->prune(200);
  EXPECT_TRUE(views[1]->try_acquire("d", 200).value());
  EXPECT_TRUE(views[0]->try_acquire("e", 200).value());
  EXPECT_FALSE(views[0]->try_acquire("f", 200).value());
  // A limit of nothing refuses everything.
  const auto none = rate_limit({0, 60, 2});
  EXPECT_FALSE(none[0]->would_allow("z", 0).value());
  EXPECT_FALSE(none[1]->try_acquire("z", 0).value());
}

TEST_P(StateStoreTest, RateLimitHoldsUnderConcurrentCallers) {
  const auto views = rate_limit({7, 3600, 100});
  std::atomic<int> allowed = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // A new key for everyone at once, then the same key again and again.
        allowed += views[t % 2]->try_acquire("shared", 100 + i).value();
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(allowed, 7);
}

TEST_P(StateStoreTest, ACopyGetsTheFirstReplyOnAnyProcess) {
  const auto views = replay_record(10);
  int runs = 0;
  auto call = [&](std::string text) {
    return [&runs, text] {
      ++runs;
      return reply_of(text);
    };
  };
  EXPECT_EQ(views[0]->once(signature(1), 1000, 500, call("first")).body, "first");
  const auto copy = views[1]->once(signature(1), 1000, 999, call("second"));
  EXPECT_EQ(copy.status, 200u);
  EXPECT_EQ(copy.body, "first");
  EXPECT_EQ(runs, 1);
  // Another signature is another call, and an expired entry is forgotten.
  EXPECT_EQ(views[1]->once(signature(2), 1000, 999, call("other")).body, "other");
  EXPECT_EQ(views[0]->once(signature(1), 2000, 1000, call("again")).body, "again");
  EXPECT_EQ(runs, 3);
  const ApiReply refusal{409, R"({"error":"already friends"})"};
  views[0]->once(signature(3), 1000, 0, [&] { return refusal; });
  const auto repeated = views[1]->once(signature(3), 1000, 0, call("ran"));
  EXPECT_EQ(repeated.status, refusal.status);
  EXPECT_EQ(repeated.body, refusal.body);
}

TEST_P(StateStoreTest, RefusesWhatItCannotAnswerFromTheFirstReply) {
  const auto views = replay_record(3);
  int runs = 0;
  const auto count = [&] {
    ++runs;
    return reply_of("ok");
  };
  // A reply too long to keep.
  views[0]->once(signature(1), 100, 0, [] { return reply_of(std::string(1025, 'b')); });
  auto copy = views[1]->once(signature(1), 100, 0, count);
  EXPECT_EQ(copy.status, 401u);
  EXPECT_NE(copy.body.find("replayed signature"), std::string::npos);
  // A first copy that threw.
  EXPECT_THROW(
      views[1]->once(signature(2), 100, 0, []() -> ApiReply { throw std::runtime_error("x"); }),
      std::runtime_error);
  copy = views[0]->once(signature(2), 100, 0, count);
  EXPECT_EQ(copy.status, 401u);
  EXPECT_EQ(runs, 0);

  // Full (PostgreSQL finds out when it prunes): nothing new runs, known
  // signatures are still answered, and room comes back as entries expire.
  views[0]->once(signature(3), 200, 0, count);
  for (const auto& view : views)
    view->prune(50);
  EXPECT_EQ(views[1]->once(signature(4), 200, 50, count).status, 503u);
  EXPECT_EQ(views[0]->once(signature(3), 200, 50, count).body, "ok");
  EXPECT_EQ(runs, 1);
  for (const auto& view : views)
    view->prune(100);
  EXPECT_EQ(views[1]->once(signature(4), 200, 100, count).body, "ok");
  EXPECT_EQ(runs, 2);
}

TEST_P(StateStoreTest, CopiesArrivingTogetherRunOnce) {
  const auto views = replay_record(10);
  std::atomic<int> runs = 0;
  std::vector<ApiReply> replies(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    threads.emplace_back([&, i] {
      replies[i] = views[i % 2]->once(signature(7), 1000, 0, [&] {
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

// The connections of a process are bounded: a call that finds none free
// waits a bounded time and fails, and the next call finds one again. (A
// signed change holds two at once, which is why a process runs half as
// many calls as it has connections.)
TEST(PostgresPool, ACallWithoutAFreeConnectionFailsInBoundedTime) {
  if (!testdb::postgres_test_url()) GTEST_SKIP() << testdb::kNoPostgres;
  const auto database = testdb::make_postgres_database("pool");
  ASSERT_NE(database, nullptr);
  PostgresOptions options;
  options.connections = 1;
  options.connection_wait = std::chrono::milliseconds(200);
  auto pool = open_postgres_pool(database->location(), options);
  ASSERT_TRUE(pool) << pool.error();
  const auto storage = make_postgres_storage(*pool);
  const auto record = make_postgres_state_store(*pool)->replay_record(10);

  std::string inside;
  const auto reply = record->once(signature(1), 100, 0, [&] {
    auto found = storage->account_by_username("alice");
    inside = found ? "answered" : found.error().detail;
    return reply_of("done");
  });
  EXPECT_EQ(reply.body, "done");
  EXPECT_NE(inside.find("no database connection"), std::string::npos) << inside;
  const auto later = storage->account_by_username("alice");
  ASSERT_TRUE(later) << later.error().detail;
  EXPECT_FALSE(*later);
}

INSTANTIATE_TEST_SUITE_P(Backends, StateStoreTest,
                         ::testing::Values(StateBackend{"memory", false},
                                           StateBackend{"postgres", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavoku::registry
