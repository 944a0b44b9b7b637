// Notifications between registry processes on one PostgreSQL database: the
// payload format on its own, then two notifiers (two processes) on one
// schema.

#include "tavoku/registry/shared_notifier.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "tavoku/registry/notification_wire.hpp"
#include "test_databases.hpp"

namespace tavoku::registry {
namespace {

namespace wire = notification_wire;

constexpr std::string_view kOrigin = "0123456789abcdef";

std::vector<AccountId> ids(AccountId first, std::size_t count) {
  std::vector<AccountId> out(count);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = first + static_cast<AccountId>(i);
  return out;
}

// What a set of payloads and rows carries, read back as a listener would.
std::multiset<AccountId> recipients_of(const wire::Encoded& encoded, const std::string& message) {
  std::multiset<AccountId> out;
  for (const auto& payload : encoded.payloads) {
    EXPECT_LT(payload.size(), 8000u);
    const auto parsed = wire::parse_payload(payload);
    EXPECT_TRUE(parsed);
    if (!parsed) continue;
    const auto& delivery = std::get<wire::Delivery>(*parsed);
    EXPECT_EQ(delivery.origin, kOrigin);
    EXPECT_EQ(delivery.message, message);
    out.insert(delivery.accounts.begin(), delivery.accounts.end());
  }
  for (const auto& body : encoded.bodies) {
    EXPECT_LE(body.size(), wire::kMaxBody);
    const auto delivery = wire::parse_body(kOrigin, body);
    EXPECT_TRUE(delivery);
    if (!delivery) continue;
    EXPECT_EQ(delivery->message, message);
    out.insert(delivery->accounts.begin(), delivery->accounts.end());
  }
  return out;
}

TEST(NotificationWire, SplitsAndSpillsToStayUnderThePayloadLimit) {
  const struct {
    const char* name;
    std::size_t recipients;
    std::size_t message_bytes;
    std::size_t payloads;  // at least / exactly as noted
    bool spilled;
  } cases[] = {
      {"one recipient", 1, 100, 1, false},
      {"many recipients", 3000, 100, 4, false},
      {"message near the limit", 1, 7850, 1, false},
      {"message past the limit", 1, 7900, 0, true},
      {"long message, many recipients", 3000, 20000, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto accounts = ids(1'000'000'000'000, c.recipients);
    const std::string message = "{\"x\":\"" + std::string(c.message_bytes - 8, 'm') + "\"}";
    const auto encoded = wire::encode(kOrigin, accounts, message);
    EXPECT_EQ(encoded.bodies.empty(), !c.spilled);
    if (c.spilled) {
      EXPECT_TRUE(encoded.payloads.empty());
    } else {
      EXPECT_GE(encoded.payloads.size(), c.payloads);
    }
    EXPECT_EQ(recipients_of(encoded, message),
              std::multiset<AccountId>(accounts.begin(), accounts.end()));
  }
  EXPECT_TRUE(wire::encode(kOrigin, {}, "{}").payloads.empty());
  const auto reference = wire::parse_payload(wire::body_reference(kOrigin, 42));
  ASSERT_TRUE(reference);
  EXPECT_EQ(std::get<wire::BodyReference>(*reference).id, 42);
}

TEST(NotificationWire, RefusesMalformedPayloads) {
  const std::string origin(kOrigin);
  for (const std::string& payload : {
           std::string(), std::string("x"), origin, origin + "|",
           origin + "|1,2|",                         // no message
           origin + "||{}",                          // no recipient
           origin + "|1,,2|{}",                      // an empty id
           origin + "|abc|{}",                       // not a number
           origin + "|-1|{}",                        // negative
           origin + "|0|{}",                         // not an account
           origin + "|99999999999999999999|{}",      // past 64 bits
           origin + "|#",                            // a row without a number
           origin + "|#12x",                         //
           std::string("0123456789ABCDEF|1|{}"),     // upper-case origin
           std::string("0123456789abcde|1|{}"),      // short origin
           origin + "|1|" + std::string(8000, 'x'),  // longer than NOTIFY allows
       }) {
    EXPECT_FALSE(wire::parse_payload(payload)) << payload.substr(0, 60);
  }
  EXPECT_FALSE(wire::parse_body(kOrigin, "1,2"));
  EXPECT_FALSE(wire::parse_body(kOrigin, "1|" + std::string(wire::kMaxBody, 'x')));
}

// This process's sockets, as the notifier sees them: records what reaches
// them and lets a test wait for it.
class RecordingSockets final : public Notifier {
 public:
  void notify(AccountId account, std::string message) override {
    std::lock_guard lock(mutex_);
    received_[message].insert(account);
    arrived_.notify_all();
  }
  bool is_online(AccountId) const override { return true; }

  // The recipients of `message` once at least `count` have it, or after ten
  // seconds.
  std::multiset<AccountId> wait_for(const std::string& message, std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(10),
                      [&] { return received_[message].size() >= count; });
    return received_[message];
  }
  std::multiset<AccountId> got(const std::string& message) {
    std::lock_guard lock(mutex_);
    return received_[message];
  }
  std::size_t messages() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& entry : received_)
      n += entry.second.size();
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::string, std::multiset<AccountId>> received_;
};

class SharedNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testdb::postgres_test_url()) GTEST_SKIP() << testdb::kNoPostgres;
    database_ = testdb::make_postgres_database(
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_NE(database_, nullptr);
    for (int i = 0; i < 2; ++i) {
      auto pool = open_postgres_pool(database_->location(), {});
      ASSERT_TRUE(pool) << pool.error();
      auto notifier = SharedNotifier::start(std::move(*pool), sockets_[i]);
      ASSERT_TRUE(notifier) << notifier.error();
      notifiers_[i] = std::move(*notifier);
    }
  }
  void TearDown() override {
    notifiers_[0].reset();
    notifiers_[1].reset();
    database_.reset();
  }

  // Waits until every notification `from` published so far has reached the
  // other process, by sending one more and waiting for it.
  void settle(int from) {
    const auto marker = "{\"marker\":" + std::to_string(++markers_) + "}";
    notifiers_[from]->notify(1, marker);
    ASSERT_EQ(sockets_[1 - from].wait_for(marker, 1).size(), 1u);
  }

  std::unique_ptr<testdb::TestDatabase> database_;
  RecordingSockets sockets_[2];
  std::unique_ptr<SharedNotifier> notifiers_[2];
  int markers_ = 0;
};

TEST_F(SharedNotifierTest, ReachesTheSocketsOfTheOtherProcessOnce) {
  const struct {
    const char* name;
    std::size_t recipients;
    std::size_t message_bytes;
  } cases[] = {
      {"short", 1, 60},
      {"many recipients", 2500, 60},
      {"longer than a payload", 3, 20000},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int from = n % 2;
    const auto accounts = ids(10, c.recipients);
    const std::string message =
        "{\"n\":" + std::to_string(++n) + ",\"pad\":\"" + std::string(c.message_bytes, 'p') + "\"}";
    notifiers_[from]->notify_many(accounts, message);
    const std::multiset<AccountId> expected(accounts.begin(), accounts.end());
    EXPECT_EQ(sockets_[1 - from].wait_for(message, accounts.size()), expected);
    // The sender's own sockets had it at once, and its listener passes
    // over its own payloads.
    settle(1 - from);
    EXPECT_EQ(sockets_[from].got(message), expected);
  }
}

TEST_F(SharedNotifierTest, IgnoresWhatIsNotOurs) {
  PGconn* raw = PQconnectdb(database_->location().c_str());
  ASSERT_EQ(PQstatus(raw), CONNECTION_OK) << PQerrorMessage(raw);
  const std::string& channel = notifiers_[0]->channel();
  const std::string origin = "fedcba9876543210";
  for (const std::string& payload : {
           std::string("hello"), origin + "|7|", origin + "|x|{}",
           origin + "|#999999",  // a row that is not there
       }) {
    const char* values[] = {channel.c_str(), payload.c_str()};
    PGresult* sent =
        PQexecParams(raw, "SELECT pg_notify($1, $2)", 2, nullptr, values, nullptr, nullptr, 0);
    EXPECT_EQ(PQresultStatus(sent), PGRES_TUPLES_OK) << PQresultErrorMessage(sent);
    PQclear(sent);
  }
  PQfinish(raw);
  // The listener is still there, and nothing of the above was delivered.
  settle(1);
  EXPECT_EQ(sockets_[0].messages(), 1u);
}

}  // namespace
}  // namespace tavoku::registry
