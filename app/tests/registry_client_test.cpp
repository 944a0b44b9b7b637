// The registry client's own rules (addresses, encoding, replies, the friend
// merge), and what its commands make of a server that misbehaves in ways
// the real registry cannot be made to. The whole flow against the real
// registry is proved end to end (shell/tests/registry_flow_test.py).

#include "registry_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "http_client.hpp"
#include "tavoku/app/command.hpp"
#include "tavoku/app/startup.hpp"
#include "tavoku/core/hex.hpp"
#include "tavoku/core/session_crypto.hpp"

namespace tavoku::app {
namespace {

namespace fs = std::filesystem;
using registry::normalise_friends;

TEST(RegistryClientTest, BuildsRequestAddresses) {
  struct Case {
    const char* base;
    const char* path;
    const char* url;
  };
  const Case cases[] = {
      {"http://127.0.0.1:3000", "/register", "http://127.0.0.1:3000/register"},
      {"http://127.0.0.1:3000/", "/register", "http://127.0.0.1:3000/register"},
      {"http://127.0.0.1:3000///", "/register", "http://127.0.0.1:3000/register"},
      {"https://reg.example/api/", "/friends/list", "https://reg.example/api/friends/list"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(registry::request_url(c.base, c.path), c.url) << c.base;

  EXPECT_EQ(registry::percent_encode("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(registry::percent_encode("Az09-._~"), "Az09-._~");
  EXPECT_EQ(registry::percent_encode("é?#%"), "%C3%A9%3F%23%25");
}

TEST(RegistryClientTest, SendsNothingInTheClearBeyondThisMachine) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://registry.tavoku.app", true},
      {"HTTPS://reg.example:8443/x", true},
      {"http://127.0.0.1:3000", true},
      {"http://127.8.9.10:3000/", true},
      {"http://[::1]:3000", true},
      {"http://LocalHost:3000", true},
      {"http://registry.tavoku.app:3000", false},
      {"http://10.0.0.5:3000", false},
      {"http://127.evil.example:3000", false},
      {"http://127.0.0.1.evil.example:3000/", false},
      {"http://localhost.evil.example/", false},
      {"http://[::ffff:8.8.8.8]:3000", false},
      {"ftp://127.0.0.1/", false},
      {"127.0.0.1:3000", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(!registry_address_refusal(c.url).has_value(), c.allowed) << c.url;
}

TEST(RegistryClientTest, ReadsRepliesWithSortedKeysAndBoundedDepth) {
  auto reply = registry::parse_reply(R"({"outgoing":[{"z":1,"a":2}],"incoming":[]})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->dump(), R"({"incoming":[],"outgoing":[{"a":2,"z":1}]})");
  EXPECT_FALSE(registry::parse_reply("not json"));
  EXPECT_FALSE(registry::parse_reply(""));
  EXPECT_TRUE(registry::parse_reply(std::string(64, '[') + std::string(64, ']')));
  EXPECT_FALSE(registry::parse_reply(std::string(100000, '[') + std::string(100000, ']')));
}

core::CachedFriend cached(std::string name, std::string key) {
  core::CachedFriend record;
  record.username = std::move(name);
  record.pubkey = std::move(key);
  record.avatar = "cached-avatar";
  record.banner = "cached-banner";
  record.bio = "cached bio";
  record.color = "#cached";
  record.peer_id = "cached-peer";
  record.added_at = 7;
  return record;
}

TEST(RegistryClientTest, MergesTheFriendListWithTheCache) {
  std::vector<core::CachedFriend> cache = {cached("old", "k1"), cached("bob", "k2")};
  cache[1].bio = "later bio";  // the later record with the same key counts
  cache.push_back(cached("bob", "k2"));
  cache[2].bio = "latest bio";
  const Json friends = Json::parse(R"([
    {"username": "ann", "pubkey": "k1", "bio": "", "avatar": "", "added_at": -5},
    {"username": "bob", "pubkey": "k2", "added_at": 1.5, "peer_id": "p2", "color": "#fff"},
    {"pubkey": "k3"},
    {"username": "dan", "pubkey": 5},
    {"username": "eve", "pubkey": "k5", "bio": "hers", "added_at": 12, "extra": true},
    "not an object"
  ])");
  const auto merged = normalise_friends(friends, cache);
  ASSERT_EQ(merged.size(), 3u);

  // An empty biography keeps the cached one; an empty avatar replaces it.
  EXPECT_EQ(merged[0].username, "ann");
  EXPECT_EQ(merged[0].bio, "cached bio");
  EXPECT_EQ(merged[0].avatar, "");
  EXPECT_EQ(merged[0].banner, "cached-banner");
  EXPECT_EQ(merged[0].added_at, std::nullopt);
  // peer_id, colour and added_at never come from the cache.
  EXPECT_EQ(merged[0].peer_id, std::nullopt);
  EXPECT_EQ(merged[0].color, std::nullopt);

  EXPECT_EQ(merged[1].bio, "latest bio");
  EXPECT_EQ(merged[1].added_at, std::nullopt);
  EXPECT_EQ(merged[1].peer_id, "p2");
  EXPECT_EQ(merged[1].color, "#fff");

  EXPECT_EQ(merged[2].username, "eve");
  EXPECT_EQ(merged[2].bio, "hers");
  EXPECT_EQ(merged[2].avatar, std::nullopt);
  EXPECT_EQ(merged[2].added_at, 12);

  EXPECT_EQ(registry::friend_json(merged[2]).dump(),
            R"({"added_at":12,"avatar":null,"banner":null,"bio":"hers","color":null,)"
            R"("peer_id":null,"pubkey":"k5","username":"eve"})");
}

TEST(RegistryClientTest, WritesStatusesWithTheirReasonPhrases) {
  EXPECT_EQ(status_line(404), "404 Not Found");
  EXPECT_EQ(status_line(409), "409 Conflict");
  EXPECT_EQ(status_line(503), "503 Service Unavailable");
  EXPECT_EQ(status_line(299), "299");
}

// A server on loopback that answers every connection with the same bytes
// (after reading the request head), or holds it open and says nothing.
class CannedServer {
 public:
  explicit CannedServer(std::string answer, bool silent = false)
      : answer_(std::move(answer)),
        silent_(silent),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    stop_ = true;
    // A blocking accept is not woken by closing the acceptor: knock.
    boost::system::error_code ignored;
    boost::asio::ip::tcp::socket knock(io_);
    knock.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }
  std::string last_request() {
    std::lock_guard lock(mutex_);
    return request_;
  }
  int requests() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  void serve() {
    std::vector<boost::asio::ip::tcp::socket> held;
    while (!stop_ && held.size() < 64) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stop_) return;
      boost::asio::streambuf buffer;
      const std::size_t head_size = boost::asio::read_until(socket, buffer, "\r\n\r\n", ec);
      std::string request(boost::asio::buffers_begin(buffer.data()),
                          boost::asio::buffers_end(buffer.data()));
      const auto length_at = request.find("Content-Length: ");
      if (!ec && length_at != std::string::npos && length_at < head_size) {
        const std::size_t length = std::stoul(request.substr(length_at + 16));
        if (length < 65536 && request.size() < head_size + length) {
          boost::asio::read(socket, buffer,
                            boost::asio::transfer_exactly(head_size + length - request.size()), ec);
          request.assign(boost::asio::buffers_begin(buffer.data()),
                         boost::asio::buffers_end(buffer.data()));
        }
      }
      {
        std::lock_guard lock(mutex_);
        request_ = request;
        ++count_;
      }
      if (silent_) {
        held.push_back(std::move(socket));
        continue;
      }
      boost::asio::write(socket, boost::asio::buffer(answer_), ec);
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  std::string answer_;
  bool silent_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string request_;
  int count_ = 0;
  std::thread thread_;
};

class NoEvents final : public EventSink {
 public:
  void emit(std::string_view, const Json&) override {}
};

// The commands against one server, with short time-outs.
class RegistryCommandsTest : public testing::Test {
 protected:
  CommandResult run(AppState& state, std::string name, Json args) {
    std::promise<CommandResult> done;
    Bridge bridge(state, table_, runtime_, events_);
    bridge.call(std::move(name), std::move(args),
                [&](const CommandResult& r) { done.set_value(r); });
    auto future = done.get_future();
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
      return command_error("no answer within 20 s");
    return future.get();
  }

  static std::unique_ptr<AppState> state_for(const std::string& url) {
    auto state = std::make_unique<AppState>(url);
    state->identity.set(std::make_shared<const core::Identity>(core::Identity::generate()));
    state->http.set(std::make_shared<HttpClient>(
        HttpLimits{std::chrono::milliseconds(300), std::chrono::milliseconds(600), 1024, 8}));
    return state;
  }

  CommandTable table_ = build_command_table();
  Runtime runtime_{2};
  NoEvents events_;
};

// The signed text of a request body as the registry checks it.
bool signed_over(const AppState& state, const Json& body, const std::string& message) {
  auto signature = core::from_hex(body["sig"].get<std::string>());
  auto identity = state.identity.get();
  return signature && signature->size() == 64 &&
         core::Identity::verify(
             identity->public_key(),
             core::ByteView(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()),
             *signature);
}

Json request_body(const std::string& request) {
  return Json::parse(request.substr(request.find("\r\n\r\n") + 4));
}

TEST_F(RegistryCommandsTest, TurnsOddRepliesIntoTheirTexts) {
  struct Case {
    const char* answer;
    const char* command;
    Json args;
    CommandResult want;
  };
  const Json send_args = {{"fromUsername", "ann"}, {"toUsername", "bob"}};
  const Json lookup_args = {{"username", "a b/c"}};
  const Case cases[] = {
      // The body promised more than came: unreadable, so nothing follows "failed: ".
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\nshort",
       "send_friend_request", send_args, command_error("failed: ")},
      {"HTTP/1.1 418 I'm a teapot\r\nContent-Length: 5\r\n\r\n\xff"
       "oops",
       "send_friend_request", send_args, command_error("failed: \xEF\xBF\xBDoops")},
      {"HTTP/1.1 204 No Content\r\n\r\n", "send_friend_request", send_args,
       CommandResult("friend request sent")},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno", "lookup_user", lookup_args,
       command_error("user 'a b/c' not found")},
      {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 4\r\n\r\ndown", "lookup_user", lookup_args,
       command_error("lookup failed (502 Bad Gateway): down")},
      {"HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n{\"pubkey\": 5}", "lookup_user", lookup_args,
       command_error("missing pubkey in response")},
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n{\"pubkey\":\"k\"", "lookup_user", lookup_args,
       command_error("")},  // checked by prefix below
      {"HTTP/1.1 409 Conflict\r\nContent-Length: 9\r\n\r\ntaken now", "register_start",
       Json{{"email", "a@b.c"}, {"username", "ann"}},
       command_error("registration failed (409 Conflict): taken now")},
      {"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n{\"something\":\"else\"}", "get_friends_list",
       Json{{"username", "ann"}}, CommandResult(Json::parse(R"({"something":"else"})"))},
  };
  for (const auto& c : cases) {
    CannedServer server(c.answer);
    auto state = state_for(server.url());
    const CommandResult got = run(*state, c.command, c.args);
    if (c.want == command_error("")) {
      ASSERT_FALSE(got) << c.answer;
      EXPECT_TRUE(got.error().starts_with("invalid response: ")) << got.error();
    } else {
      EXPECT_EQ(got, c.want) << c.answer;
    }
  }

  CannedServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  auto state = state_for(server.url());
  run(*state, "lookup_user", lookup_args);
  EXPECT_TRUE(server.last_request().starts_with("GET /lookup/a%20b%2Fc HTTP/1.1\r\n"))
      << server.last_request();
}

TEST_F(RegistryCommandsTest, GivesUpOnARegistryThatNeverAnswers) {
  CannedServer server("", /*silent=*/true);
  auto state = state_for(server.url());
  const auto began = std::chrono::steady_clock::now();
  const CommandResult got =
      run(*state, "send_friend_request", Json{{"fromUsername", "a"}, {"toUsername", "b"}});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("request failed: ")) << got.error();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
}

TEST_F(RegistryCommandsTest, BoundsRepliesAndRequestsAtOnce) {
  // state_for allows 1024 bytes of reply and 8 requests at once.
  const std::string big = "{\"pubkey\":\"" + std::string(2000, 'k') + "\"}";
  CannedServer large("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) +
                     "\r\n\r\n" + big);
  auto state = state_for(large.url());
  EXPECT_EQ(run(*state, "lookup_user", Json{{"username", "ann"}}),
            command_error("invalid response: reply larger than 1024 bytes"));

  CannedServer silent("", /*silent=*/true);
  HttpClient client(
      HttpLimits{std::chrono::milliseconds(300), std::chrono::milliseconds(2000), 1024, 8});
  std::vector<std::promise<HttpResult>> results(9);
  for (auto& result : results) {
    client.send(HttpRequest{silent.url(), std::nullopt},
                [&result](HttpResult r) { result.set_value(std::move(r)); });
  }
  auto ninth = results[8].get_future();
  ASSERT_EQ(ninth.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const HttpResult refused = ninth.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "too many requests at once (8)");
  for (int i = 0; i < 8; ++i)
    EXPECT_FALSE(results[i].get_future().get());  // each ends at its time-out
}

TEST_F(RegistryCommandsTest, RefusesWhatItCannotDoBeforeAnyRequest) {
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  AppState bare(server.url());
  EXPECT_EQ(run(bare, "get_friends_list", Json{{"username", "a"}}),
            command_error("no identity loaded"));
  EXPECT_EQ(run(bare, "register_verify", Json{{"email", "a@b.c"}, {"code", "123456"}}),
            command_error("no identity loaded"));
  EXPECT_EQ(run(bare, "get_cached_friends", Json::object()),
            command_error("storage not initialized"));
  EXPECT_EQ(server.last_request(), "");

  // The name is kept even though the node has not started.
  auto state = state_for(server.url());
  EXPECT_EQ(run(*state, "publish_peer_id", Json{{"username", "ann"}}),
            command_error("P2P node not started"));
  EXPECT_EQ(state->registered_username.get(), "ann");

  AppState far("http://registry.example:3000");
  far.identity.set(std::make_shared<const core::Identity>(core::Identity::generate()));
  const CommandResult refused = run(far, "get_friend_requests", Json{{"username", "a"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("request failed: plain http is allowed only"))
      << refused.error();
}

TEST_F(RegistryCommandsTest, KeepsTheFriendCacheFromEachList) {
  const std::string reply =
      R"({"friends":[{"username":"bob","pubkey":"k2","bio":"","x":1}],"y":2})";
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply.size()) +
                      "\r\n\r\n" + reply);
  auto state = state_for(server.url());
  char pattern[] = "/tmp/tavoku-registry-client-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path folder = pattern;
  {
    auto store = core::MessageStore::open(
        folder, core::derive_storage_key(core::Identity::generate().secret_seed()));
    ASSERT_TRUE(store);
    std::vector<core::CachedFriend> before = {cached("bob", "k2")};
    ASSERT_TRUE(store->cache_friends(before));
    state->storage.set(std::make_shared<core::MessageStore>(std::move(*store)));
  }
  const CommandResult list = run(*state, "get_friends_list", Json{{"username", "ann"}});
  ASSERT_TRUE(list) << list.error();
  const std::string want =
      R"({"friends":[{"added_at":null,"avatar":"cached-avatar","banner":"cached-banner",)"
      R"("bio":"cached bio","color":null,"peer_id":null,"pubkey":"k2","username":"bob"}]})";
  EXPECT_EQ(list->dump(), want);
  EXPECT_EQ(run(*state, "get_cached_friends", Json::object())->dump(), want);
  // The request: a sorted body signed over the friend-list text.
  const std::string request = server.last_request();
  EXPECT_TRUE(request.starts_with("POST /friends/list HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("Content-Type: application/json"), std::string::npos);
  const auto body = request_body(request);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"sig", "timestamp", "username"}));
  EXPECT_TRUE(signed_over(*state, body,
                          "get_friends:ann:" + std::to_string(body["timestamp"].get<long>())));
  state->storage.set(nullptr);
  fs::remove_all(folder);
}

TEST_F(RegistryCommandsTest, PublishesNoAddressesAsNullOverAnEmptySegment) {
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  auto state = state_for(server.url());
  state->local_peer_id.set("12D3KooWpeer");
  EXPECT_EQ(run(*state, "publish_peer_id", Json{{"username", "ann"}}),
            CommandResult("12D3KooWpeer"));
  Json body = request_body(server.last_request());
  EXPECT_TRUE(body["addresses"].is_null());
  const std::string time = std::to_string(body["timestamp"].get<long>());
  EXPECT_TRUE(signed_over(*state, body, "peer_id:ann:12D3KooWpeer::" + time));

  state->listening_addresses.set(
      {"/ip4/198.51.100.2/tcp/4001", "/ip4/198.51.100.2/udp/4001/quic-v1"});
  EXPECT_EQ(run(*state, "publish_peer_id", Json{{"username", "ann"}}),
            CommandResult("12D3KooWpeer"));
  body = request_body(server.last_request());
  const std::string text = R"(["/ip4/198.51.100.2/tcp/4001","/ip4/198.51.100.2/udp/4001/quic-v1"])";
  EXPECT_EQ(body["addresses"], text);
  EXPECT_TRUE(signed_over(
      *state, body,
      "peer_id:ann:12D3KooWpeer:" + text + ":" + std::to_string(body["timestamp"].get<long>())));
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"addresses", "peer_id", "sig", "timestamp", "username"}));
}

TEST_F(RegistryCommandsTest, RepublishesOneAtATimeWithTheNewestAddresses) {
  CannedServer server("", /*silent=*/true);  // each publication runs until its time-out
  auto state = state_for(server.url());
  state->registered_username.set("ann");
  state->local_peer_id.set("12D3KooWpeer");
  state->listening_addresses.set({"/ip4/198.51.100.2/tcp/4001"});
  auto executor = runtime_.context().get_executor();
  registry::request_republish(*state, executor);
  for (int i = 0; i < 100 && server.requests() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server.requests(), 1);
  for (int i = 0; i < 5; ++i) {
    state->listening_addresses.set({"/ip4/198.51.100." + std::to_string(10 + i) + "/tcp/4001"});
    registry::request_republish(*state, executor);
  }
  for (int i = 0; i < 100 && state->republish.get().running; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(state->republish.get().running);
  // The first, and one more for all the addresses that came while it ran.
  EXPECT_EQ(server.requests(), 2);
  const std::string request = server.last_request();
  const auto body = request_body(request);
  EXPECT_EQ(body["addresses"], R"(["/ip4/198.51.100.14/tcp/4001"])");
  EXPECT_EQ(body["username"], "ann");
}

}  // namespace
}  // namespace tavoku::app
