#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "tavoku/app/bridge_messages.hpp"
#include "tavoku/app/command.hpp"
#include "tavoku/app/startup.hpp"
#include "tavoku/core/hex.hpp"

namespace tavoku::app {
namespace {

namespace fs = std::filesystem;

TEST(CheckArgumentsTest, NamesTheArgumentAndTheCommand) {
  const Command command{"delete_message",
                        {{"peerPubkeyHex", ArgType::Text},
                         {"contentId", ArgType::TextOrNull},
                         {"timestampMs", ArgType::NumberOrNull}},
                        SyncHandler{}};
  struct Case {
    Json args;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {Json::parse(R"({"peerPubkeyHex":"ab"})"), std::nullopt},
      {Json::parse(R"({"peerPubkeyHex":"ab","contentId":null,"timestampMs":5,"extra":[1]})"),
       std::nullopt},
      {Json::parse(R"({"contentId":"x"})"),
       "invalid args `peerPubkeyHex` for command `delete_message`: missing required key "
       "peerPubkeyHex"},
      {Json(),
       "invalid args `peerPubkeyHex` for command `delete_message`: missing required key "
       "peerPubkeyHex"},
      {Json::parse(R"({"peerPubkeyHex":null})"),
       "invalid args `peerPubkeyHex` for command `delete_message`: expected a string, got null"},
      {Json::parse(R"({"peerPubkeyHex":"ab","contentId":7})"),
       "invalid args `contentId` for command `delete_message`: expected a string or null, got a "
       "number"},
      {Json::parse(R"({"peerPubkeyHex":"ab","timestampMs":-1})"),
       "invalid args `timestampMs` for command `delete_message`: expected a non-negative integer "
       "or null, got a number"},
      {Json::parse(R"({"peerPubkeyHex":"ab","timestampMs":1.5})"),
       "invalid args `timestampMs` for command `delete_message`: expected a non-negative integer "
       "or null, got a number"},
      {Json::parse(R"({"peerPubkeyHex":"ab","timestampMs":"5"})"),
       "invalid args `timestampMs` for command `delete_message`: expected a non-negative integer "
       "or null, got a string"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_arguments(command, c.args), c.problem) << c.args;
}

class NullEvents final : public EventSink {
 public:
  void emit(std::string_view, const Json&) override {}
};

TEST(BridgeTest, TurnsEveryHandlerFailureIntoAText) {
  AppState state("http://localhost:3000");
  CommandTable table;
  table.add({"throws", {}, SyncHandler([](CommandContext&, const Json&) -> CommandResult {
               throw std::runtime_error("boom");
             })});
  table.add({"async_throws",
             {},
             AsyncHandler([](CommandContext&, Json) -> boost::asio::awaitable<CommandResult> {
               throw std::logic_error("late boom");
               co_return nullptr;
             })});
  table.add({"async_ok",
             {{"n", ArgType::Number}},
             AsyncHandler([](CommandContext&, Json args) -> boost::asio::awaitable<CommandResult> {
               co_return args["n"].get<int>() * 2;
             })});
  Runtime runtime(2);
  NullEvents events;
  Bridge bridge(state, table, runtime, events);
  auto call = [&](std::string name, Json args) {
    std::promise<CommandResult> done;
    bridge.call(std::move(name), std::move(args),
                [&](const CommandResult& r) { done.set_value(r); });
    return done.get_future().get();
  };
  EXPECT_EQ(call("throws", Json::object()), command_error("command throws failed: boom"));
  EXPECT_EQ(call("async_throws", Json::object()),
            command_error("command async_throws failed: late boom"));
  EXPECT_EQ(call("async_ok", Json::parse(R"({"n":21})")), CommandResult(42));
  EXPECT_EQ(call("async_ok", Json::object()),
            command_error("invalid args `n` for command `async_ok`: missing required key n"));
  EXPECT_EQ(call("nope", Json::object()), command_error("command nope not found"));
}

TEST(BridgeTest, BlockingCommandsLeaveTheRuntimeFree) {
  AppState state("http://localhost:3000");
  CommandTable table;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Stands in for Argon2: holds its thread until the test lets it go.
  table.add({"slow",
             {},
             SyncHandler([released](CommandContext&, const Json&) -> CommandResult {
               released.wait();
               return "slow done";
             }),
             true});
  table.add({"quick", {}, SyncHandler([](CommandContext&, const Json&) -> CommandResult {
               return "quick done";
             })});
  Runtime runtime(1, 1);  // one runtime thread: a blocking call there would stall the rest
  NullEvents events;
  Bridge bridge(state, table, runtime, events);
  std::promise<CommandResult> slow;
  bridge.call("slow", Json::object(), [&](const CommandResult& r) { slow.set_value(r); });
  std::promise<CommandResult> quick;
  bridge.call("quick", Json::object(), [&](const CommandResult& r) { quick.set_value(r); });
  auto quick_result = quick.get_future();
  ASSERT_EQ(quick_result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(quick_result.get(), CommandResult("quick done"));
  release.set_value();
  EXPECT_EQ(slow.get_future().get(), CommandResult("slow done"));
}

TEST(BridgeTest, QuickCommandsApplyInTheOrderTheyAreCalled) {
  // A clear followed by a read: with two runtime threads the read must
  // still wait for the clear, or it returns what was just cleared.
  AppState state("http://localhost:3000");
  CommandTable table;
  std::mutex lock;
  std::vector<std::string> applied;
  table.add({"clear", {}, SyncHandler([&](CommandContext&, const Json&) -> CommandResult {
               std::this_thread::sleep_for(std::chrono::milliseconds(100));
               std::lock_guard guard(lock);
               applied.push_back("clear");
               return nullptr;
             })});
  table.add({"read", {}, SyncHandler([&](CommandContext&, const Json&) -> CommandResult {
               std::lock_guard guard(lock);
               applied.push_back("read");
               return nullptr;
             })});
  Runtime runtime(2);
  NullEvents events;
  Bridge bridge(state, table, runtime, events);
  std::promise<void> cleared;
  std::promise<void> read;
  bridge.call("clear", Json::object(), [&](const CommandResult&) { cleared.set_value(); });
  bridge.call("read", Json::object(), [&](const CommandResult&) { read.set_value(); });
  cleared.get_future().get();
  read.get_future().get();
  EXPECT_EQ(applied, (std::vector<std::string>{"clear", "read"}));
}

TEST(BridgeMessagesTest, ReadsRequestsAndBuildsRepliesAndEvents) {
  const std::string refusal = "invalid request: expected {\"id\":N,\"cmd\":\"...\",\"args\":{...}}";
  struct Case {
    std::string text;
    bool accepted;
    Json refused_id;  // the id a refusal carries
  };
  const Case cases[] = {
      {R"({"id":1,"cmd":"get_identity","args":{"a":2}})", true, nullptr},
      {R"({"cmd":"get_identity"})", true, nullptr},
      {R"({"id":"x","cmd":"get_identity","args":[1]})", true, nullptr},
      {R"({"id":7,"cmd":5})", false, 7},
      {R"({"id":8})", false, 8},
      {R"([1,2])", false, nullptr},
      {"not json", false, nullptr},
      {"", false, nullptr},
  };
  for (const auto& c : cases) {
    auto request = parse_request(c.text);
    EXPECT_EQ(request.has_value(), c.accepted) << c.text;
    if (!request) {
      EXPECT_EQ(request.error()["err"], refusal) << c.text;
      EXPECT_EQ(request.error()["id"], c.refused_id) << c.text;
    }
  }
  auto request = parse_request(R"({"id":1,"cmd":"get_identity","args":{"a":2}})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->id, Json(1));
  EXPECT_EQ(request->command, "get_identity");
  EXPECT_EQ(request->args.dump(), R"({"a":2})");
  EXPECT_EQ(parse_request(R"({"cmd":"x"})")->args, Json::object());
  EXPECT_TRUE(parse_request(R"({"cmd":"x"})")->id.is_null());

  const std::string too_long(kMaxRequestBytes + 1, ' ');
  auto refused = parse_request(too_long);
  ASSERT_FALSE(refused);
  EXPECT_EQ(message_text(refused.error()),
            R"({"id":null,"err":"invalid request: longer than 134217728 bytes"})");

  EXPECT_EQ(message_text(reply_message(3, Json("done"))), R"({"id":3,"ok":"done"})");
  EXPECT_EQ(message_text(reply_message("a", command_error("no"))), R"({"id":"a","err":"no"})");
  Json payload = Json::object();
  payload["peer_id"] = "p";
  EXPECT_EQ(message_text(event_message("peer-connected", payload)),
            R"({"event":"peer-connected","payload":{"peer_id":"p"}})");
  // Text that is not UTF-8 is replaced, not refused; ascii_only escapes the rest.
  EXPECT_EQ(message_text(Json("\xff")), "\"\xEF\xBF\xBD\"");
  EXPECT_EQ(message_text(Json("\xc3\xa9"), true), R"("\u00e9")");
}

// Sets environment variables for one test and restores them.
class EnvTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"TAVOKU_DATA_DIR", "LOCALAPPDATA", "XDG_DATA_HOME", "HOME", "TAVOKU_REGISTRY_URL"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
    char pattern[] = "/tmp/tavoku-app-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name, value->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
    fs::remove_all(dir_);
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
  fs::path dir_;
};

TEST_F(EnvTest, RegistryAddressDefaultsToTheBuiltInHttpsOne) {
  EXPECT_TRUE(resolve_registry_url().starts_with("https://")) << resolve_registry_url();
  setenv("TAVOKU_REGISTRY_URL", "http://127.0.0.1:4000/", 1);
  EXPECT_EQ(resolve_registry_url(), "http://127.0.0.1:4000/");
}

TEST_F(EnvTest, UserStoreFolderRules) {
  core::PublicKey key;
  key.fill(0xab);
  const std::string hex = core::to_hex(key);
  setenv("HOME", (dir_ / "home").c_str(), 1);
  const fs::path fallback = dir_ / "home" / ".local" / "share" / "tavoku" / "users" / hex;

  EXPECT_EQ(user_store_path(key), fallback / "messages.db");
  EXPECT_TRUE(fs::is_directory(fallback));

  setenv("LOCALAPPDATA", (dir_ / "local").c_str(), 1);
  EXPECT_EQ(user_store_path(key), dir_ / "local" / "tavoku" / "users" / hex / "messages.db");
  unsetenv("LOCALAPPDATA");

  // A usable TAVOKU_DATA_DIR is made canonical; one that does not exist yet
  // is used as given and created.
  fs::create_directories(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  setenv("TAVOKU_DATA_DIR", (dir_ / "link").c_str(), 1);
  EXPECT_EQ(user_store_path(key), dir_ / "real" / "users" / hex / "messages.db");
  setenv("TAVOKU_DATA_DIR", (dir_ / "new").c_str(), 1);
  EXPECT_EQ(user_store_path(key), dir_ / "new" / "users" / hex / "messages.db");
  EXPECT_TRUE(fs::is_directory(dir_ / "new" / "users" / hex));

  // Climbing out or empty: the default instead.
  for (const std::string& bad : {(dir_ / "real" / ".." / "x").string(), std::string()}) {
    setenv("TAVOKU_DATA_DIR", bad.c_str(), 1);
    EXPECT_EQ(user_store_path(key), fallback / "messages.db") << bad;
  }
}

}  // namespace
}  // namespace tavoku::app
