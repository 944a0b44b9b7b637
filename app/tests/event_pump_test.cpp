// The event pump fed node events directly: address bookkeeping, what it
// refuses from peers, and what it does with the outcome of tracked sends.

#include "event_pump.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "log_capture.hpp"
#include "messaging.hpp"
#include "recording_sink.hpp"
#include "tavoku/core/envelope.hpp"
#include "tavoku/core/hex.hpp"

namespace tavoku::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::testing_support::LogCapture;
using testing_support::RecordingSink;

constexpr std::string_view kTarget = "tavoku_desktop";

std::size_t count_logged(std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& line : LogCapture::get().lines(kTarget)) {
    if (line.starts_with(prefix)) ++n;
  }
  return n;
}

p2p::Multiaddr address(std::string_view text) {
  auto parsed = p2p::Multiaddr::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : p2p::Multiaddr{};
}

class EventPumpTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::get().clear(); }
  void TearDown() override {
    if (!folder_.empty()) fs::remove_all(folder_);
  }

  void handle(node::NodeEvent event) {
    asio::io_context io;
    asio::co_spawn(io, handle_node_event(state, sink, std::move(event)), asio::detached);
    io.run();
  }

  // A message from `from`, as the node reports it.
  void receive(const core::Identity& from, const core::WireMessage& message) {
    receive_envelope(from, core::seal_envelope(message, from));
  }
  void receive_envelope(const core::Identity& from, const core::SignedEnvelope& envelope) {
    handle(node::event::MessageReceived{p2p::PeerId::from_public_key(from.public_key()),
                                        core::encode_envelope(envelope)});
  }

  std::shared_ptr<core::MessageStore> open_store() {
    folder_ = fs::temp_directory_path() /
              ("tavoku-pump-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
               "-" + core::to_hex(me->public_key()).substr(0, 8));
    auto store = core::MessageStore::open(folder_, core::derive_storage_key(me->secret_seed()));
    EXPECT_TRUE(store);
    auto shared = std::make_shared<core::MessageStore>(std::move(*store));
    state.storage.set(shared);
    return shared;
  }

  AppState state{"http://127.0.0.1:1"};
  RecordingSink sink;
  std::shared_ptr<const core::Identity> me =
      std::make_shared<core::Identity>(core::Identity::generate());
  core::Identity friend_ = core::Identity::generate();

 private:
  fs::path folder_;
};

TEST(AddressRulesTest, PrivateAndRelayAddressesByTheirText) {
  struct Case {
    std::string_view text;
    bool is_private;
    bool is_relay;
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", true, false},
      {"/ip4/0.0.0.0/tcp/4001", true, false},
      {"/ip6/::1/tcp/4001", true, false},
      {"/ip4/192.168.1.20/tcp/4000", true, false},
      {"/ip4/10.1.2.3/udp/4001/quic-v1", true, false},
      {"/ip4/172.16.0.1/tcp/1", true, false},
      {"/ip4/172.20.0.1/udp/4001/quic-v1", true, false},
      {"/ip4/172.31.255.1/tcp/1", true, false},
      {"/ip4/172.15.0.1/tcp/1", false, false},
      {"/ip4/172.32.0.1/tcp/1", false, false},
      {"/ip4/172.217.3.4/tcp/443", false, false},
      {"/ip4/203.0.113.7/tcp/4001", false, false},
      {"/ip4/203.0.113.7/tcp/4001/p2p/12D3KooWGj3c82jxWJRmVUWHgehJ1kzYND3Cwid4BpUx4qjbMJxB/"
       "p2p-circuit",
       false, true},
      // The private test wins even for a relay circuit through a private relay.
      {"/ip4/10.0.0.1/tcp/4001/p2p-circuit", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_private_address(c.text), c.is_private) << c.text;
    EXPECT_EQ(is_relay_address(c.text), c.is_relay) << c.text;
  }
}

TEST_F(EventPumpTest, KeepsPublishableAddressesOnceAndRepublishesOnlyForNewRelayAddresses) {
  const std::string circuit =
      "/ip4/203.0.113.7/tcp/4001/p2p/12D3KooWGj3c82jxWJRmVUWHgehJ1kzYND3Cwid4BpUx4qjbMJxB/"
      "p2p-circuit";
  for (const char* text : {"/ip4/192.168.0.5/tcp/4000", "/ip4/172.20.0.1/udp/4001/quic-v1",
                           "/ip4/172.32.0.1/tcp/4001", "/ip4/172.217.3.4/tcp/4001"}) {
    handle(node::event::ListeningOn{address(text)});
  }
  EXPECT_EQ(count_logged("INFO no registered username, skipping auto-republish"), 0u);
  handle(node::event::ListeningOn{address(circuit)});
  handle(node::event::ListeningOn{address(circuit)});
  EXPECT_EQ(count_logged("INFO no registered username, skipping auto-republish"), 1u);
  const std::vector<std::string> expected = {"/ip4/172.32.0.1/tcp/4001",
                                             "/ip4/172.217.3.4/tcp/4001", circuit};
  EXPECT_EQ(state.listening_addresses.get(), expected);

  // An external address is republished even when already known, and kept once.
  handle(node::event::ExternalAddress{address("/ip4/172.32.0.1/tcp/4001")});
  EXPECT_EQ(count_logged("INFO no registered username, skipping auto-republish"), 2u);
  EXPECT_EQ(state.listening_addresses.get(), expected);

  handle(node::event::NatStatus{false});
  EXPECT_EQ(count_logged("INFO no registered username, skipping auto-republish"), 2u);
  EXPECT_EQ(count_logged("INFO NAT status changed is_public=false"), 1u);

  // A full report replaces the list, private addresses left out.
  handle(node::event::ListeningAddresses{
      {address("/ip4/127.0.0.1/tcp/1"), address("/ip4/198.51.100.2/tcp/4001")}});
  EXPECT_EQ(state.listening_addresses.get(),
            std::vector<std::string>{"/ip4/198.51.100.2/tcp/4001"});
  EXPECT_EQ(count_logged("INFO updated listening addresses count=2"), 1u);
}

TEST_F(EventPumpTest, EveryNatStatusChangeReachesThePageAsItsReachability) {
  for (bool is_public : {false, true, false}) handle(node::event::NatStatus{is_public});
  const auto events = sink.named("nat-status");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload.dump(), R"({"is_public":false})");
  EXPECT_EQ(events[1].payload.dump(), R"({"is_public":true})");
  EXPECT_EQ(events[2].payload.dump(), R"({"is_public":false})");
}

TEST_F(EventPumpTest, RefusesEnvelopesNotSignedByTheirSenderAndSpoofedProfiles) {
  state.dm_manager.set(std::make_shared<core::DmManager>(me));
  // Signed by friend_, claiming to come from someone else.
  const auto stranger = core::Identity::generate();
  core::ProfileUpdate profile;
  profile.pubkey = friend_.public_key();
  auto forged = core::seal_envelope(profile, friend_);
  forged.sender_pubkey = stranger.public_key();
  receive_envelope(friend_, forged);
  EXPECT_EQ(count_logged("WARN failed to verify envelope: "), 1u);
  EXPECT_TRUE(state.peer_ids.get().empty());

  // Properly signed, but the profile names another key.
  profile.pubkey = stranger.public_key();
  profile.bio = "not me";
  receive(friend_, profile);
  EXPECT_EQ(
      count_logged("WARN rejecting profile update: pubkey mismatch (spoofing attempt) "
                   "sender=\"" +
                   friend_.public_key_hex() + "\" claimed=\"" + stranger.public_key_hex() + "\""),
      1u);
  EXPECT_TRUE(sink.named("profile-received").empty());
  // The envelope itself was good: the sender's peer is known now.
  EXPECT_EQ(state.peer_ids.get().find(friend_.public_key_hex()),
            p2p::PeerId::from_public_key(friend_.public_key()).to_text());

  // The same profile under the right key goes through, even though no
  // friend with that key is cached.
  profile.pubkey = friend_.public_key();
  receive(friend_, profile);
  const auto received = sink.named("profile-received");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].payload.dump(),
            R"({"peer_pubkey":")" + friend_.public_key_hex() +
                R"(","avatar":null,"avatar_mime":null,"banner":null,"banner_mime":null,)"
                R"("bio":"not me","status":null,"updated_at_ms":0})");
}

TEST_F(EventPumpTest, ForgetsThePeerLearntLongestAgoPastTheBookLimit) {
  state.peer_ids.set(PeerIdBook(3));
  std::vector<core::Identity> senders;
  for (int i = 0; i < 5; ++i)
    senders.push_back(core::Identity::generate());
  // The first sender is heard from again; being known already, it keeps
  // its place.
  for (int i : {0, 1, 2, 0, 3, 4}) {
    receive(senders[static_cast<std::size_t>(i)], core::ProfileRequest{});
  }
  const auto book = state.peer_ids.get();
  EXPECT_EQ(book.size(), 3u);
  for (int i = 0; i < 5; ++i) {
    const auto& sender = senders[static_cast<std::size_t>(i)];
    EXPECT_EQ(book.find(sender.public_key_hex()).has_value(), i >= 2) << i;
  }
  EXPECT_EQ(book.find(senders[4].public_key_hex()),
            p2p::PeerId::from_public_key(senders[4].public_key()).to_text());
}

TEST_F(EventPumpTest, KeyExchangeEstablishesASessionEvenWhenTheReplyCannotBeQueued) {
  state.identity.set(me);
  state.dm_manager.set(std::make_shared<core::DmManager>(me));
  core::DmManager theirs(
      std::make_shared<core::Identity>(core::Identity::from_secret(friend_.secret_seed().copy())));
  // No node: the response cannot be queued.
  receive(friend_, theirs.initiate_key_exchange(me->public_key()));
  EXPECT_EQ(count_logged("INFO key exchange completed (responder) peer=\"" +
                         friend_.public_key_hex() + "\""),
            1u);
  const auto established = sink.named("session-established");
  ASSERT_EQ(established.size(), 1u);
  EXPECT_EQ(established[0].payload.dump(),
            R"({"peer_pubkey":")" + friend_.public_key_hex() + R"("})");
  const bool session = state.dm_manager.read([&](const auto& manager) {
    const auto* conversation = manager->get_conversation(friend_.public_key());
    return conversation != nullptr && conversation->session_key.has_value();
  });
  EXPECT_TRUE(session);
}

TEST_F(EventPumpTest, HistoryAndDeleteEventsCarryTheirShapes) {
  state.identity.set(me);
  auto store = open_store();
  // Three of the five entries are already stored (same text, second and
  // direction).
  core::HistoryResponse response;
  for (int i = 0; i < 5; ++i) {
    core::HistoryMessage entry;
    entry.content_id.fill(static_cast<std::uint8_t>(i + 1));
    entry.content = "entry " + std::to_string(i);
    entry.timestamp_ms = 1'700'000'000'000 + static_cast<std::uint64_t>(i) * 1000;
    entry.sender_pubkey = friend_.public_key();
    entry.from_peer = false;
    if (i < 3) {
      core::StoredMessageRecord record;
      record.content_id.fill(0xee);
      record.content_id[0] = static_cast<std::uint8_t>(i);
      record.content = entry.content;
      record.timestamp_ms = entry.timestamp_ms + 999;  // same second
      record.sender_pubkey = friend_.public_key();
      ASSERT_TRUE(store->store_message(friend_.public_key(), record));
    }
    response.messages.push_back(entry);
  }
  // One more is held under its id at another time (a text that reached
  // us from the peer's queue later than it was written).
  core::HistoryMessage delivered_late;
  delivered_late.content_id.fill(0x77);
  delivered_late.content = "sent while away";
  delivered_late.timestamp_ms = 1'700'000'100'000;
  delivered_late.sender_pubkey = friend_.public_key();
  delivered_late.from_peer = false;
  core::StoredMessageRecord late;
  late.content_id = delivered_late.content_id;
  late.content = delivered_late.content;
  late.timestamp_ms = delivered_late.timestamp_ms + 60'000;
  late.sender_pubkey = friend_.public_key();
  ASSERT_TRUE(store->store_message(friend_.public_key(), late));
  response.messages.push_back(delivered_late);
  receive(friend_, response);
  response.messages.pop_back();
  EXPECT_EQ(store->load_messages(friend_.public_key(), 100)->size(), 6u);
  ASSERT_EQ(sink.named("history-synced").size(), 1u);
  EXPECT_EQ(sink.named("history-synced")[0].payload.dump(),
            R"({"count":6,"peer_pubkey":")" + friend_.public_key_hex() + R"("})");

  receive(friend_, core::MessageDelete{});
  receive(friend_, core::MessageDelete{response.messages[4].content_id, std::nullopt});
  EXPECT_EQ(store->load_messages(friend_.public_key(), 100)->size(), 5u);
  const auto deleted = sink.named("message-deleted");
  ASSERT_EQ(deleted.size(), 2u);
  EXPECT_EQ(deleted[0].payload.dump(), R"({"peer_pubkey":")" + friend_.public_key_hex() +
                                           R"(","content_id":null,"timestamp_ms":null})");
  EXPECT_EQ(deleted[1].payload["content_id"], core::to_hex(response.messages[4].content_id));
}

TEST_F(EventPumpTest, SendOutcomesSettleTheQueue) {
  state.identity.set(me);
  auto store = open_store();
  const std::string hex = friend_.public_key_hex();
  const auto peer = p2p::PeerId::from_public_key(friend_.public_key());
  const auto flushed = messaging::queued_text(hex, "waiting", 1000);
  const auto also_flushed = messaging::queued_text(hex, "waiting too", 1001);
  // On its way when the page took it back: no longer queued.
  const auto withdrawn = messaging::queued_text(hex, "taken back", 1002);
  ASSERT_TRUE(store->store_pending(flushed));
  ASSERT_TRUE(store->store_pending(also_flushed));
  // The copy kept when "waiting" was first sent, under the id of an
  // envelope the peer never got, and another text of the same time.
  auto outgoing = [&](std::uint8_t id, std::string text) {
    core::StoredMessageRecord record;
    record.content_id.fill(id);
    record.content = std::move(text);
    record.timestamp_ms = 1000;
    record.sender_pubkey = me->public_key();
    record.is_outgoing = true;
    return record;
  };
  ASSERT_TRUE(store->store_message(friend_.public_key(), outgoing(0x11, "waiting")));
  ASSERT_TRUE(store->store_message(friend_.public_key(), outgoing(0x22, "other")));
  core::ContentId id{};
  id.fill(0x42);
  core::ContentId withdrawn_id{};
  withdrawn_id.fill(0x43);
  state.tracked_sends.write([&](TrackedSends& sends) {
    sends.by_id[1] = TrackedSend{hex, id, std::nullopt, flushed};
    sends.by_id[2] = TrackedSend{hex, std::nullopt, std::nullopt, also_flushed};
    sends.by_id[3] =
        TrackedSend{hex, std::nullopt, messaging::queued_text(hex, "direct", 2000), std::nullopt};
    sends.by_id[4] = TrackedSend{hex, withdrawn_id, std::nullopt, withdrawn};
    sends.flushing = {messaging::pending_key(flushed), messaging::pending_key(also_flushed),
                      messaging::pending_key(withdrawn)};
  });

  // Acknowledged: out of the queue, kept as sent, and the page hears of it.
  handle(node::event::SendOutcome{1, peer, true, {}});
  // Lost on the way: a flushed entry stays for the next session, a direct
  // text joins the queue.
  handle(node::event::SendOutcome{2, peer, false, "connection closed"});
  handle(node::event::SendOutcome{3, peer, false, "connection closed"});
  handle(node::event::SendOutcome{4, peer, true, {}});
  // Unknown or repeated outcomes change nothing.
  handle(node::event::SendOutcome{1, peer, true, {}});
  handle(node::event::SendOutcome{99, peer, false, "x"});

  auto pending = store->load_pending(hex);
  ASSERT_TRUE(pending);
  std::vector<std::string> contents;
  for (const auto& entry : *pending)
    contents.push_back(entry.content);
  EXPECT_EQ(contents, (std::vector<std::string>{"waiting too", "direct"}));

  // "waiting" is kept once, under the id the peer got and the time it was
  // written; the withdrawn text is not kept.
  auto kept = store->load_messages(friend_.public_key(), 100);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ((*kept)[0], outgoing(0x22, "other"));
  EXPECT_EQ((*kept)[1], outgoing(0x42, "waiting"));

  const auto delivered = sink.named("message-delivered");
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].payload.dump(), R"({"peer_pubkey":")" + hex + R"(","content_id":")" +
                                             core::to_hex(id) + R"(","local_id":")" + flushed.id +
                                             R"("})");
  EXPECT_EQ(delivered[1].payload["local_id"], withdrawn.id);
  const auto left = state.tracked_sends.get();
  EXPECT_TRUE(left.by_id.empty());
  EXPECT_TRUE(left.flushing.empty());
}

TEST_F(EventPumpTest, ADeliveryWaitsUntilItsCommandHasAnnouncedTheSend) {
  const std::string hex = friend_.public_key_hex();
  const auto peer = p2p::PeerId::from_public_key(friend_.public_key());
  core::ContentId early{};
  early.fill(0xe1);
  core::ContentId late{};
  late.fill(0x1a);
  auto answering = std::make_unique<messaging::DeliveryHold>(state);
  std::uint64_t answered_hold = 0;
  {
    messaging::DeliveryHold answered(state);
    answered_hold = answered.id();
    answered.release(sink);
  }
  state.tracked_sends.write([&](TrackedSends& sends) {
    sends.by_id[1] = TrackedSend{hex, early, std::nullopt, std::nullopt, answering->id()};
    sends.by_id[2] = TrackedSend{hex, late, std::nullopt, std::nullopt, answered_hold};
  });

  // The peer's word on the first send comes before its command answered.
  handle(node::event::SendOutcome{1, peer, true, {}});
  EXPECT_TRUE(sink.all().empty());
  handle(node::event::SendOutcome{2, peer, true, {}});
  answering->release(sink);
  answering->release(sink);
  const auto delivered = sink.named("message-delivered");
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].payload["content_id"], core::to_hex(late));
  EXPECT_EQ(delivered[1].payload["content_id"], core::to_hex(early));
  EXPECT_TRUE(delivered[1].payload["local_id"].is_null());

  // A hold that ends without being released keeps nothing behind.
  {
    messaging::DeliveryHold abandoned(state);
    state.tracked_sends.write([&](TrackedSends& sends) {
      sends.by_id[3] = TrackedSend{hex, early, std::nullopt, std::nullopt, abandoned.id()};
    });
    handle(node::event::SendOutcome{3, peer, true, {}});
  }
  answering.reset();
  EXPECT_EQ(sink.named("message-delivered").size(), 2u);
  EXPECT_TRUE(state.tracked_sends.get().held.empty());
}

}  // namespace
}  // namespace tavoku::app
