// What the integration tests cannot wait for or reach as easily: the
// service's answers once minutes have passed, with the clock in the test's
// hand, and its limits pushed past with small settings.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "tavoku/core/hex.hpp"
#include "tavoku/core/identity.hpp"
#include "tavoku/registry/registry_service.hpp"
#include "tavoku/registry/sqlite_storage.hpp"

namespace tavoku::registry {
namespace {

class FakeClock final : public core::Clock {
 public:
  std::uint64_t now_ms() const override { return seconds * 1000; }
  std::uint64_t seconds = 1'700'000'000;
};

class CapturingMailer final : public Mailer {
 public:
  void send_code(const std::string&, const VerificationCode& code) override {
    last = std::string(reinterpret_cast<const char*>(code.data()), code.size());
  }
  std::string last;
};

// Records every notification; everyone counts as online.
class RecordingNotifier final : public Notifier {
 public:
  void notify(AccountId account, std::string message) override {
    sent.emplace_back(account, nlohmann::json::parse(message).value("type", ""));
  }
  bool is_online(AccountId) const override { return true; }
  std::vector<std::pair<AccountId, std::string>> sent;
};

class ServiceTest : public ::testing::Test {
 protected:
  struct Member {
    std::string name;
    core::Identity identity = core::Identity::generate();
    AccountId id = 0;
  };

  ServiceTest() { restart(ServiceLimits{}); }

  // A new service over the same storage, with these limits.
  void restart(const ServiceLimits& limits) {
    service_.reset();
    service_.emplace(*storage_, secret_, mailer_, sockets_, clock_, limits);
  }

  ApiReply post(std::string_view path, const nlohmann::json& body,
                std::string_view client = "127.0.0.1") {
    const auto text = body.dump();
    return service_->handle({"POST", path, text, client});
  }
  ApiReply verify(const std::string& code) {
    const auto text = "alice@example.com:" + code + ":" + identity_.public_key_hex();
    return post("/verify", {{"email", "alice@example.com"},
                            {"code", code},
                            {"pubkey", identity_.public_key_hex()},
                            {"sig", core::to_hex(identity_.sign(core::as_bytes(text)))}});
  }
  static std::string error_of(const ApiReply& reply) {
    return nlohmann::json::parse(reply.body).value("error", "");
  }
  // The page shows its "Too many requests" sentence for these words.
  static bool reads_as_a_limit(const ApiReply& reply) {
    const auto text = error_of(reply);
    return text.find("rate limit") != std::string::npos ||
           text.find("too many requests") != std::string::npos;
  }

  // An account straight in storage, signing with its own key.
  Member& member(const std::string& name) {
    auto& m = members_.emplace_back();
    m.name = name;
    NewAccount fresh{name,
                     name + "@example.com",
                     m.identity.public_key_hex(),
                     static_cast<std::int64_t>(clock_.seconds),
                     {}};
    fresh.sealed_storage_key = secret_.seal_storage_key(name, core::SecretBytes<32>{});
    m.id = storage_->create_account(fresh).value().id;
    return m;
  }

  // A signed call: `fields` plus sig and timestamp over prefix:values:time.
  ApiReply call(const Member& m, std::string_view path, const std::string& prefix,
                nlohmann::json fields, const std::vector<std::string>& values,
                std::int64_t offset = 0, std::string_view client = "127.0.0.1") {
    const auto t = static_cast<std::int64_t>(clock_.seconds) + offset;
    std::string text = prefix;
    for (const auto& v : values)
      text += ":" + v;
    text += ":" + std::to_string(t);
    fields["sig"] = core::to_hex(m.identity.sign(core::as_bytes(text)));
    fields["timestamp"] = t;
    return post(path, fields, client);
  }
  ApiReply list_friends(const Member& m, std::int64_t offset = 0) {
    return call(m, "/friends/list", "get_friends", {{"username", m.name}}, {m.name}, offset);
  }
  ApiReply list_requests(const Member& m, std::int64_t offset = 0) {
    return call(m, "/friends/requests", "get_friend_requests", {{"username", m.name}}, {m.name},
                offset);
  }
  ApiReply request(const Member& from, const std::string& to, std::int64_t offset = 0) {
    return call(from, "/friends/request", "friend_request",
                {{"from_username", from.name}, {"to_username", to}}, {from.name, to}, offset);
  }
  ApiReply answer(const Member& m, const std::string& verb, const std::string& from,
                  std::int64_t offset = 0) {
    return call(m, "/friends/" + verb, verb, {{"username", m.name}, {"from_username", from}},
                {m.name, from}, offset);
  }
  ApiReply remove(const Member& m, const std::string& other, std::int64_t offset = 0) {
    return call(m, "/friends/remove", "remove_friend",
                {{"username", m.name}, {"friend_username", other}}, {m.name, other}, offset);
  }
  ApiReply publish(const Member& m, const std::string& addresses, std::int64_t offset = 0) {
    return call(m, "/peer-id", "peer_id",
                {{"username", m.name}, {"peer_id", "12D3KooW"}, {"addresses", addresses}},
                {m.name, "12D3KooW", addresses}, offset);
  }
  std::string socket_query(const Member& m, std::int64_t offset = 0) {
    const auto t = std::to_string(static_cast<std::int64_t>(clock_.seconds) + offset);
    const auto sig =
        core::to_hex(m.identity.sign(core::as_bytes("ws_connect:" + m.name + ":" + t)));
    return "/ws?username=" + m.name + "&sig=" + sig + "&timestamp=" + t;
  }
  std::size_t incoming_count(const Member& m) {
    return storage_->friend_requests(m.id).value().incoming.size();
  }

  FakeClock clock_;
  CapturingMailer mailer_;
  RecordingNotifier sockets_;
  std::unique_ptr<Storage> storage_ = std::move(*open_sqlite_storage(":memory:"));
  ServerSecret secret_ = ServerSecret::from_bytes(core::SecretBytes<32>{});
  std::optional<RegistryService> service_;
  std::deque<Member> members_;
  core::Identity identity_ = core::Identity::generate();
};

TEST_F(ServiceTest, CodesExpireAfterTenMinutes) {
  ASSERT_EQ(post("/register", {{"email", "alice@example.com"}, {"username", "alice"}}).status,
            200u);
  const auto signup_code = mailer_.last;
  clock_.seconds += 600;
  auto reply = verify(signup_code);
  EXPECT_EQ(reply.status, 400u);
  EXPECT_NE(error_of(reply).find("code expired"), std::string::npos);

  ASSERT_EQ(post("/register", {{"email", "alice@example.com"}, {"username", "alice"}}).status,
            200u);
  clock_.seconds += 599;
  ASSERT_EQ(verify(mailer_.last).status, 200u);

  ASSERT_EQ(post("/auth/send-code", {{"identifier", "alice"}}).status, 200u);
  const auto login_code = mailer_.last;
  clock_.seconds += 600;
  reply = post("/auth/verify-code", {{"identifier", "alice"}, {"code", login_code}});
  EXPECT_EQ(reply.status, 400u);
  EXPECT_NE(error_of(reply).find("code expired"), std::string::npos);
}

TEST_F(ServiceTest, SweepDropsExpiredCodes) {
  ASSERT_EQ(post("/register", {{"email", "alice@example.com"}, {"username", "alice"}}).status,
            200u);
  service_->sweep();
  EXPECT_TRUE(storage_->code("register", "alice@example.com").value());
  clock_.seconds += 600;
  service_->sweep();
  EXPECT_FALSE(storage_->code("register", "alice@example.com").value());
}

// Signatures are deterministic: a page that makes the same call twice in a
// second sends the same body twice.
TEST_F(ServiceTest, RepeatedReadsAreAnsweredAgain) {
  auto& alice = member("alice");
  auto& bob = member("bob");
  ASSERT_EQ(request(bob, "alice").status, 200u);
  const std::function<ApiReply()> reads[] = {[&] { return list_friends(alice); },
                                             [&] { return list_requests(alice); }};
  for (const auto& read : reads) {
    const auto first = read();
    const auto second = read();
    EXPECT_EQ(first.status, 200u) << first.body;
    EXPECT_EQ(second.status, 200u) << second.body;
    EXPECT_EQ(first.body, second.body);
  }
  const auto query = socket_query(alice);
  EXPECT_TRUE(service_->authorize_socket(query, "192.0.2.1"));
  EXPECT_TRUE(service_->authorize_socket(query, "192.0.2.1"));
}

// A repeated change is answered as its first copy was and changes nothing,
// even when the state has moved on in between.
TEST_F(ServiceTest, RepeatedChangesTakeEffectOnce) {
  auto& alice = member("alice");
  auto& bob = member("bob");

  // A request repeated after its rejection does not come back.
  const auto sent = request(alice, "bob", -1);
  ASSERT_EQ(sent.status, 200u);
  ASSERT_EQ(answer(bob, "reject", "alice").status, 200u);
  const auto notifications = sockets_.sent.size();
  const auto repeat = request(alice, "bob", -1);
  EXPECT_EQ(repeat.status, sent.status);
  EXPECT_EQ(repeat.body, sent.body);
  EXPECT_EQ(incoming_count(bob), 0u);
  EXPECT_EQ(sockets_.sent.size(), notifications);

  // An acceptance repeated tells the requester once.
  ASSERT_EQ(request(alice, "bob", -2).status, 200u);
  const auto accepted = answer(bob, "accept", "alice", -3);
  ASSERT_EQ(accepted.status, 200u);
  EXPECT_EQ(answer(bob, "accept", "alice", -3).body, accepted.body);
  std::size_t told = 0;
  for (const auto& [to, type] : sockets_.sent)
    told += to == alice.id && type == "friend_accepted";
  EXPECT_EQ(told, 1u);

  // A removal repeated after the two made friends again leaves them friends.
  const auto removed = remove(alice, "bob", -4);
  ASSERT_EQ(removed.status, 200u);
  ASSERT_EQ(request(alice, "bob", -5).status, 200u);
  ASSERT_EQ(answer(bob, "accept", "alice", -5).status, 200u);
  EXPECT_EQ(remove(alice, "bob", -4).body, removed.body);
  EXPECT_EQ(storage_->friends_of(alice.id).value().size(), 1u);

  // An older address list repeated after a newer one does not replace it.
  ASSERT_EQ(publish(alice, R"(["/ip4/10.0.0.1/tcp/1"])", -6).status, 200u);
  ASSERT_EQ(publish(alice, R"(["/ip4/10.0.0.2/tcp/2"])", -5).status, 200u);
  EXPECT_EQ(publish(alice, R"(["/ip4/10.0.0.1/tcp/1"])", -6).status, 200u);
  EXPECT_EQ(storage_->account_by_username("alice").value()->addresses,
            R"(["/ip4/10.0.0.2/tcp/2"])");

  // A refusal is repeated as it was first given.
  const auto refused = request(alice, "alice", -7);
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(request(alice, "alice", -7).body, refused.body);
}

TEST_F(ServiceTest, SignedCallsPerAccountAreLimited) {
  ServiceLimits limits;
  limits.signed_calls_per_minute = 5;
  restart(limits);
  auto& alice = member("alice");
  auto& bob = member("bob");
  // Calls that fail the signature check cost the account nothing.
  for (int i = 0; i < 10; ++i) {
    auto forged = call(bob, "/friends/list", "get_friends", {{"username", "alice"}}, {"alice"});
    ASSERT_EQ(error_of(forged), "invalid signature");
  }
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(list_friends(alice, -i).status, 200u) << i;
  ASSERT_TRUE(service_->authorize_socket(socket_query(alice), "192.0.2.1"));  // a call too

  // Reads, changes and socket openings all count.
  const auto over = list_friends(alice);
  EXPECT_EQ(over.status, 429u);
  EXPECT_TRUE(reads_as_a_limit(over)) << over.body;
  EXPECT_EQ(request(alice, "bob").status, 429u);
  const auto socket = service_->authorize_socket(socket_query(alice, -9), "192.0.2.1");
  ASSERT_FALSE(socket);
  EXPECT_EQ(socket.error().status, 429u);

  // Others are not held back, and a minute later alice may go on.
  EXPECT_EQ(list_friends(bob).status, 200u);
  clock_.seconds += 60;
  EXPECT_EQ(list_friends(alice).status, 200u);
}

// The fault this guards against: one account filling the replay cache left
// every other user with 503.
TEST_F(ServiceTest, OneAccountCannotFillTheReplayCache) {
  ServiceLimits limits;
  limits.signed_calls_per_minute = 5;
  limits.replay_capacity = 8;
  restart(limits);
  auto& mallory = member("mallory");
  auto& alice = member("alice");
  member("bob");
  int accepted = 0;
  for (int i = 0; i < 20; ++i) {
    const auto reply = publish(mallory, "[]", -i);
    if (reply.status == 200u) {
      ++accepted;
    } else {
      EXPECT_EQ(reply.status, 429u) << reply.body;
    }
  }
  EXPECT_EQ(accepted, 5);
  EXPECT_EQ(request(alice, "bob").status, 200u);
}

TEST_F(ServiceTest, FriendRequestsPerAccountAreLimited) {
  ServiceLimits limits;
  limits.friend_requests_per_hour = 3;
  limits.pending_requests_per_account = 100;
  restart(limits);
  auto& alice = member("alice");
  for (const char* name : {"b1", "b2", "b3", "b4"})
    member(name);
  EXPECT_EQ(request(alice, "b1", -1).status, 200u);
  EXPECT_EQ(request(alice, "b2", -2).status, 200u);
  EXPECT_EQ(request(alice, "b2", -3).status, 409u);  // tries count, not just successes
  const auto over = request(alice, "b4", -4);
  EXPECT_EQ(over.status, 429u);
  EXPECT_TRUE(reads_as_a_limit(over)) << over.body;
  EXPECT_EQ(incoming_count(members_[4]), 0u);
  clock_.seconds += 3600;
  EXPECT_EQ(request(alice, "b4").status, 200u);
}

TEST_F(ServiceTest, FriendRequestsWaitingForAnAnswerAreLimited) {
  ServiceLimits limits;
  limits.pending_requests_per_account = 2;
  restart(limits);
  auto& alice = member("alice");
  auto& b1 = member("b1");
  member("b2");
  member("b3");
  EXPECT_EQ(request(alice, "b1", -1).status, 200u);
  EXPECT_EQ(request(alice, "b2", -2).status, 200u);
  const auto over = request(alice, "b3", -3);
  EXPECT_EQ(over.status, 429u);
  EXPECT_TRUE(reads_as_a_limit(over)) << over.body;
  EXPECT_NE(error_of(over).find("waiting for an answer"), std::string::npos);
  // An answer frees a place.
  ASSERT_EQ(answer(b1, "reject", "alice").status, 200u);
  EXPECT_EQ(request(alice, "b3", -4).status, 200u);
}

TEST_F(ServiceTest, SocketsAreLimitedPerAccountAddressAndInAll) {
  ServiceLimits limits;
  limits.sockets = {2, 3, 4};
  restart(limits);
  auto& alice = member("alice");
  auto& bob = member("bob");
  auto& carol = member("carol");
  std::vector<SocketGrant> open;
  // The same signed query may open several sockets (a page reopening within
  // the second); the limits still hold.
  auto connect = [&](const Member& m, std::string_view client) -> unsigned {
    auto grant = service_->authorize_socket(socket_query(m), client);
    if (!grant) {
      EXPECT_TRUE(reads_as_a_limit(error_reply(grant.error()))) << grant.error().message;
      return grant.error().status;
    }
    EXPECT_EQ(grant->account, m.id);
    open.push_back(std::move(*grant));
    return 101;
  };
  EXPECT_EQ(connect(alice, "192.0.2.1"), 101u);
  EXPECT_EQ(connect(alice, "192.0.2.1"), 101u);
  EXPECT_EQ(connect(alice, "192.0.2.2"), 429u);
  EXPECT_EQ(connect(bob, "192.0.2.1"), 101u);
  EXPECT_EQ(connect(bob, "192.0.2.1"), 429u);
  EXPECT_EQ(connect(bob, "2001:db8::/64"), 101u);
  EXPECT_EQ(connect(carol, "198.51.100.1"), 503u);
  open.erase(open.begin());  // a socket closes
  EXPECT_EQ(connect(carol, "198.51.100.1"), 101u);
}

// Whether a name or an address has an account must not be testable at
// will: the client pays for each sign-up attempt before anything is looked
// up.
TEST_F(ServiceTest, SignUpAttemptsAreChargedBeforeAnyLookup) {
  ServiceLimits limits;
  limits.codes_per_client_hour = 2;
  restart(limits);
  member("alice");
  const nlohmann::json taken_name = {{"email", "new@example.com"}, {"username", "alice"}};
  const nlohmann::json taken_email = {{"email", "alice@example.com"}, {"username", "newname"}};
  EXPECT_EQ(error_of(post("/register", taken_name)), "username taken");
  EXPECT_EQ(error_of(post("/register", taken_email)), "email already registered");
  for (const auto& body : {taken_name, taken_email}) {
    const auto reply = post("/register", body);
    EXPECT_EQ(reply.status, 429u);
    EXPECT_TRUE(reads_as_a_limit(reply)) << reply.body;
  }
  // Invalid input costs nothing, and other clients have their own allowance.
  EXPECT_EQ(error_of(post("/register", {{"email", "x"}, {"username", "bob"}}, "192.0.2.9")),
            "invalid email");
  EXPECT_EQ(error_of(post("/register", taken_name, "192.0.2.9")), "username taken");
}

}  // namespace
}  // namespace tavoku::registry
