// The direct-message commands called through the bridge as the page calls
// them, with no node running: what the page learns of a text it sent, what
// waits in the queue, and what a deletion takes back.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <future>

#include "event_pump.hpp"
#include "messaging.hpp"
#include "recording_sink.hpp"
#include "tavoku/app/command.hpp"
#include "tavoku/core/hex.hpp"

namespace tavoku::app {
namespace {

namespace fs = std::filesystem;
using testing_support::RecordingSink;

class DmCommandsTest : public ::testing::Test {
 protected:
  DmCommandsTest() { add_dm_commands(table_); }
  void TearDown() override {
    runtime_.stop();
    if (!folder_.empty()) fs::remove_all(folder_);
  }

  // Runs a command; also returns how many page events had been sent when
  // the answer came.
  std::pair<CommandResult, std::size_t> call_counting(std::string name, Json args) {
    std::promise<std::pair<CommandResult, std::size_t>> done;
    bridge_.call(std::move(name), std::move(args), [&](const CommandResult& result) {
      done.set_value({result, sink.all().size()});
    });
    auto answer = done.get_future();
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      std::abort();  // the callback would outlive `done`
    }
    return answer.get();
  }
  CommandResult call(std::string name, Json args) {
    return call_counting(std::move(name), std::move(args)).first;
  }

  // Identity, a DM manager and an open store, as after the node started.
  std::shared_ptr<core::MessageStore> start() {
    state.identity.set(me);
    state.dm_manager.set(std::make_shared<core::DmManager>(me));
    folder_ = fs::temp_directory_path() / ("tavoku-dm-" + me->public_key_hex().substr(0, 12));
    auto store = core::MessageStore::open(folder_, core::derive_storage_key(me->secret_seed()));
    EXPECT_TRUE(store);
    auto shared = std::make_shared<core::MessageStore>(std::move(*store));
    state.storage.set(shared);
    return shared;
  }

  // A session with friend_, made in memory; the friend stays offline.
  void establish_session() {
    core::DmManager theirs(std::make_shared<core::Identity>(
        core::Identity::from_secret(friend_.secret_seed().copy())));
    const auto init = theirs.initiate_key_exchange(me->public_key());
    const bool done = state.dm_manager.write([&](const std::shared_ptr<core::DmManager>& mine) {
      auto response = mine->handle_key_exchange_init(init);
      return response && theirs.handle_key_exchange_response(*response).has_value();
    });
    ASSERT_TRUE(done);
  }

  Json send_args(std::string content, Json client_id) {
    Json args = Json::object();
    args["peerPubkeyHex"] = friend_.public_key_hex();
    args["content"] = std::move(content);
    if (!client_id.is_discarded()) args["clientId"] = std::move(client_id);
    return args;
  }

  AppState state{"http://127.0.0.1:1"};
  RecordingSink sink;
  std::shared_ptr<const core::Identity> me =
      std::make_shared<core::Identity>(core::Identity::generate());
  core::Identity friend_ = core::Identity::generate();

 private:
  CommandTable table_;
  Runtime runtime_{2, 1};
  Bridge bridge_{state, table_, runtime_, sink};
  fs::path folder_;
};

TEST_F(DmCommandsTest, ClientIdIsAnOptionalTextOfAtMost128Bytes) {
  start();
  auto repeat = [](std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
      out += piece;
    return out;
  };
  const std::string too_long =
      "invalid args `clientId` for command `send_dm`: longer than 128 bytes";
  struct Case {
    Json client_id;  // discarded: no clientId key at all
    std::optional<std::string> refusal;
    bool announced;
  };
  const Case cases[] = {
      {Json(Json::value_t::discarded), std::nullopt, false},
      {Json(nullptr), std::nullopt, false},
      {Json(""), std::nullopt, true},
      {Json(std::string(128, 'c')), std::nullopt, true},
      {Json(std::string(129, 'c')), too_long, false},
      // The limit counts UTF-8 bytes: 64 two-byte letters are 128, 65 are 130.
      {Json(repeat("\xc3\xa9", 64)), std::nullopt, true},
      {Json(repeat("\xc3\xa9", 65)), too_long, false},
      {Json(7),
       "invalid args `clientId` for command `send_dm`: expected a string or null, got a number",
       false},
  };
  for (const auto& c : cases) {
    sink.clear();
    const auto result = call("send_dm", send_args("hi", c.client_id));
    if (c.refusal) {
      EXPECT_EQ(result, command_error(*c.refusal)) << c.client_id;
    } else {
      EXPECT_EQ(result, CommandResult("message queued (peer offline)")) << c.client_id;
    }
    const auto sent = sink.named("message-sent");
    ASSERT_EQ(sent.size(), c.announced ? 1u : 0u) << c.client_id;
    if (c.announced) {
      EXPECT_EQ(sent[0].payload["client_id"], c.client_id);
    }
  }

  Json file = send_args("", Json(std::string(129, 'c')));
  file["filename"] = "a.txt";
  file["mimeType"] = "text/plain";
  file["fileDataBase64"] = "QUJD";
  EXPECT_EQ(call("send_dm_with_file", file),
            command_error("invalid args `clientId` for command `send_dm_with_file`: longer than "
                          "128 bytes"));
  // Without a connection a file is refused, and nothing is announced.
  file["clientId"] = "f1";
  EXPECT_EQ(call("send_dm_with_file", file),
            command_error("peer offline or no session - file messages require active connection"));
  EXPECT_TRUE(sink.named("message-sent").empty());
}

TEST_F(DmCommandsTest, AQueuedTextIsAnnouncedWithItsPendingEntryBeforeTheAnswer) {
  auto store = start();
  const std::string hex = friend_.public_key_hex();

  // No session: no envelope, only the queue.
  auto [first, events_then] = call_counting("send_dm", send_args("before the session", "c1"));
  EXPECT_EQ(first, CommandResult("message queued (peer offline)"));
  EXPECT_EQ(events_then, 1u);
  // A session, but the friend is not connected: an envelope and a stored
  // copy are made, and the text waits too.
  establish_session();
  EXPECT_EQ(call("send_dm", send_args("with a session", "c2")),
            CommandResult("message queued (peer offline)"));

  auto pending = store->load_pending(hex);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 2u);
  // Both are in the history, the first under an id of its queue entry's
  // until it is delivered.
  auto kept = store->load_messages(friend_.public_key(), 100);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ(kept->front().content, "before the session");
  EXPECT_EQ(kept->front().timestamp_ms, (*pending)[0].timestamp_ms);
  const auto& copy = kept->back();
  EXPECT_EQ(copy.content, "with a session");
  EXPECT_EQ(copy.timestamp_ms, (*pending)[1].timestamp_ms);

  const auto sent = sink.named("message-sent");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].payload.dump(), R"({"client_id":"c1","content_id":null,"local_id":")" +
                                        (*pending)[0].id + R"(","peer_pubkey":")" + hex +
                                        R"(","queued":true,"timestamp_ms":)" +
                                        std::to_string((*pending)[0].timestamp_ms) + "}");
  EXPECT_EQ(sent[1].payload.dump(),
            R"({"client_id":"c2","content_id":")" + core::to_hex(copy.content_id) +
                R"(","local_id":")" + (*pending)[1].id + R"(","peer_pubkey":")" + hex +
                R"(","queued":true,"timestamp_ms":)" + std::to_string(copy.timestamp_ms) + "}");
}

TEST_F(DmCommandsTest, DeletingByTimeTakesBackTheQueuedTextOnly) {
  auto store = start();
  establish_session();
  const std::string hex = friend_.public_key_hex();
  ASSERT_EQ(call("send_dm", send_args("stays", "c1")),
            CommandResult("message queued (peer offline)"));
  ASSERT_EQ(call("send_dm", send_args("taken back", "c2")),
            CommandResult("message queued (peer offline)"));
  const auto sent = sink.named("message-sent");
  ASSERT_EQ(sent.size(), 2u);
  const std::uint64_t when = sent[1].payload["timestamp_ms"];
  const std::string content_id = sent[1].payload["content_id"];
  // A direct send of a text of that time is on its way; if it fails it
  // must not come back into the queue.
  const auto peer = p2p::PeerId::from_public_key(friend_.public_key());
  state.tracked_sends.write([&](TrackedSends& sends) {
    sends.by_id[7] = TrackedSend{hex, std::nullopt, messaging::queued_text(hex, "taken back", when),
                                 std::nullopt};
  });

  Json remove = Json::object();
  remove["peerPubkeyHex"] = hex;
  remove["contentId"] = content_id;
  remove["timestampMs"] = when;
  EXPECT_EQ(call("delete_message", remove), CommandResult("delete queued (peer offline)"));
  RecordingSink pump_events;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io, handle_node_event(state, pump_events, node::event::SendOutcome{7, peer, false, "gone"}),
      boost::asio::detached);
  io.run();

  auto contents = [&] {
    std::vector<std::string> out;
    const auto pending = store->load_pending(hex);
    EXPECT_TRUE(pending);
    for (const auto& entry : pending.value_or(std::vector<core::PendingMessage>{}))
      out.push_back(entry.content.starts_with("__DELETE__:") ? "delete" : entry.content);
    return out;
  };
  EXPECT_EQ(contents(), (std::vector<std::string>{"stays", "delete"}));
  auto kept = store->load_messages(friend_.public_key(), 100);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->front().content, "stays");

  // Queued deletions are not texts: one of the time named stays.
  core::PendingMessage earlier_delete{hex, "__DELETE__::0", 5000, "delete-5000"};
  ASSERT_TRUE(store->store_pending(earlier_delete));
  remove["contentId"] = nullptr;
  remove["timestampMs"] = 5000u;
  EXPECT_EQ(call("delete_message", remove), CommandResult("delete queued (peer offline)"));
  EXPECT_EQ(contents(), (std::vector<std::string>{"delete", "stays", "delete", "delete"}));

  // Deletions asked for in quick succession are each kept.
  for (int i = 0; i < 5; ++i) {
    remove["timestampMs"] = 6000u + i;
    EXPECT_EQ(call("delete_message", remove), CommandResult("delete queued (peer offline)"));
  }
EXPECT_EQ(contents().size(), 9u);
}

}  // namespace
}  // namespace tavoku::app
