/*
 * Drives the signed key exchange between two in-process peers, without a network: one manager
 * creates an init, the other turns it into a response, and the first consumes that response to
 * finish the session. Tests alter messages between these steps, or move the shared fake clock, and
 * then check the exact error and the state left behind. A pending exchange lives on the initiator
 * from the init until a response completes it, it times out, or it is evicted or superseded.
 * Messages altered on purpose are signed again when a check other than the signature is under
 * test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "dm_test_support.hpp"
#include "log_capture.hpp"
#include "tavoku/core/hex.hpp"

namespace tavoku::core {
namespace {

using testing_support::FakeClock;
using testing_support::kStartMs;
using testing_support::LogCapture;
using testing_support::Peer;

class KeyExchangeTest : public testing::Test {
 protected:
  // Must be declared before the peers, since members are initialised in declaration order and both
  // peers take this pointer. Sharing one clock means that advancing it moves alice and bob
  // together.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kStartMs);
  Peer alice{clock};
  Peer bob{clock};

  // Returns null both when there is no conversation and when there is one without a key yet. The
  // pointer refers into the manager's conversation and is not owned by the caller.
  const SessionKey* key_of(const Peer& p, const Peer& other) const {
    const Conversation* c = p.manager.get_conversation(other.key());
    return c && c->session_key ? &*c->session_key : nullptr;
  }
  // A missing key on either side gives false, so two peers without a session do not count as
  // agreeing.
  bool same_keys() const {
    const SessionKey* a = key_of(alice, bob);
    const SessionKey* b = key_of(bob, alice);
    return a && b && *a == *b;
  }
  // An init from alice to bob, re-signed after a change to its fields.
  KeyExchangeInit signed_init(auto change) {
    // This is a real initiation, so alice also holds a pending exchange for bob afterwards. That
    // pending state does not follow the changes made to the returned copy.
    KeyExchangeInit init = alice.manager.initiate_key_exchange(bob.key());
    change(init);
    // Signing has to come after the change because the transcript covers the fields; otherwise bob
    // would refuse the signature before reaching the check under test.
    const auto sig = alice.identity->sign(init_transcript(init));
    init.identity_sig.assign(sig.begin(), sig.end());
    return init;
  }
};

TEST_F(KeyExchangeTest, TranscriptsHaveTheirFixedLayout) {
  KeyExchangeInit init;
  init.sender_identity.fill(0x11);
  init.recipient_identity.fill(0x22);
  init.ephemeral_public.fill(0x33);
  // Eight different bytes make the byte order visible, which a repeated value would hide.
  init.timestamp_ms = 0x0102030405060708;
  std::string expected = to_hex(as_bytes("tavoku-kx-init:"));
  for (const char* b : {"11", "22", "33"}) {
    for (int i = 0; i < 32; ++i)
      expected += b;
  }
  expected += "0102030405060708";  // big-endian inside the transcript
  EXPECT_EQ(to_hex(init_transcript(init)), expected);

  KeyExchangeResponse response{
      init.sender_identity, init.recipient_identity, init.ephemeral_public, init.timestamp_ms, {}};
  // Both labels are 15 bytes, or 30 hex characters, so dropping 30 characters leaves the shared
  // part: three 32-byte fields and the 8-byte timestamp. The different label keeps a signature
  // over an init from serving as one over a response.
  EXPECT_EQ(to_hex(response_transcript(response)),
            to_hex(as_bytes("tavoku-kx-resp:")) + expected.substr(30));
}

TEST_F(KeyExchangeTest, EstablishesTheSameKeyOnBothSides) {
  auto& log = LogCapture::get();
  // The log capture is shared, so lines from earlier work must go before the exact list is
  // compared below.
  log.clear();
  const KeyExchangeInit init = alice.manager.initiate_key_exchange(bob.key());
  EXPECT_EQ(init.sender_identity, alice.key());
  EXPECT_EQ(init.recipient_identity, bob.key());
  EXPECT_EQ(init.timestamp_ms, kStartMs);
  EXPECT_TRUE(alice.manager.has_pending_exchange(bob.key()));
  // Initiating already creates the conversation, but its key stays empty until the response
  // arrives.
  ASSERT_NE(alice.manager.get_conversation(bob.key()), nullptr);
  EXPECT_EQ(key_of(alice, bob), nullptr);

  // Separates the two timestamps, so the checks can tell which one each side stores: bob keeps the
  // init's, kStartMs, and alice keeps the response's, kStartMs + 5.
  clock->advance(5);
  auto response = bob.manager.handle_key_exchange_init(init);
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->timestamp_ms, kStartMs + 5);
  // The responder has its key as soon as it answers, one step before the initiator.
  EXPECT_NE(key_of(bob, alice), nullptr);
  EXPECT_EQ(bob.manager.get_conversation(alice.key())->last_key_exchange_ms, kStartMs);

  ASSERT_TRUE(alice.manager.handle_key_exchange_response(*response).has_value());
  EXPECT_FALSE(alice.manager.has_pending_exchange(bob.key()));
  EXPECT_TRUE(same_keys());
  EXPECT_EQ(alice.manager.get_conversation(bob.key())->last_key_exchange_ms, kStartMs + 5);

  const std::string a = to_hex(alice.key()), b = to_hex(bob.key());
  EXPECT_EQ(log.lines("tavoku_core::messaging"),
            (std::vector<std::string>{
                "INFO key exchange initiated peer=\"" + b + "\"",
                "INFO key exchange responded peer=\"" + a + "\"",
                "INFO key exchange completed — session established peer=\"" + b + "\"",
            }));
}

TEST_F(KeyExchangeTest, SimultaneousInitiationEndsWithOneSession) {
  // The keys are random, so the roles are settled at run time. memcmp compares bytes as unsigned
  // values from the first one on, and the larger key wins the tie.
  Peer& high = std::memcmp(alice.key().data(), bob.key().data(), 32) > 0 ? alice : bob;
  Peer& low = &high == &alice ? bob : alice;

  // Both inits are created before either is delivered, so each side has a pending exchange when
  // the other's init arrives.
  const auto from_high = high.manager.initiate_key_exchange(low.key());
  const auto from_low = low.manager.initiate_key_exchange(high.key());

  auto refused = high.manager.handle_key_exchange_init(from_low);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "key exchange error: simultaneous key exchange: our pubkey wins, ignoring their init");
  // The refusal must leave the winner's own exchange pending, or the response to it could not be
  // used.
  EXPECT_TRUE(high.manager.has_pending_exchange(low.key()));

  auto response = low.manager.handle_key_exchange_init(from_high);
  ASSERT_TRUE(response.has_value()) << response.error();
  // The loser gives up its own attempt when it answers; keeping it would leave two competing
  // exchanges.
  EXPECT_FALSE(low.manager.has_pending_exchange(high.key()));

  ASSERT_TRUE(high.manager.handle_key_exchange_response(*response).has_value());
  EXPECT_TRUE(same_keys());
  EXPECT_EQ(alice.manager.pending_exchange_count() + bob.manager.pending_exchange_count(), 0u);
}

TEST_F(KeyExchangeTest, ReplayGuardAndClockWindowsForInits) {
  ASSERT_TRUE(testing_support::establish(alice, bob));
  // The finished exchange supplies the baseline: the replay check compares against the timestamp
  // of the last accepted init, and later inits act as a renewal of the session.
  const std::uint64_t last = bob.manager.get_conversation(alice.key())->last_key_exchange_ms;

  struct Case {
    const char* name;
    std::int64_t ts_offset;   // init timestamp relative to the last accepted one
    std::int64_t now_offset;  // bob's clock relative to the init timestamp
    const char* error;        // nullptr: accepted
  };
  // Order matters, as accepted rows move the baseline. Starting from last, the three accepted
  // timestamps are last + 1, last + 3 and last + 6. The rows at 60001 and 60000 ms mark the
  // window's edge on both sides.
  const Case cases[] = {
      {"same timestamp", 0, 0,
       "key exchange error: key exchange timestamp not monotonically increasing (replay detected)"},
      {"one ms earlier", -1, 0,
       "key exchange error: key exchange timestamp not monotonically increasing (replay detected)"},
      {"60001 ms behind bob", 1, 60001,
       "key exchange error: key exchange timestamp too far from local clock"},
      {"60001 ms ahead of bob", 1, -60001,
       "key exchange error: key exchange timestamp too far from local clock"},
      {"one ms later", 1, 0, nullptr},
      {"60000 ms behind bob", 2, 60000, nullptr},
      {"60000 ms ahead of bob", 3, -60000, nullptr},
  };
  std::uint64_t accepted = last;
  for (const auto& c : cases) {
    // The signed offset is converted to unsigned and the sum wraps, so an offset of -1 does
    // subtract one.
    const std::uint64_t ts = accepted + c.ts_offset;
    const KeyExchangeInit init = signed_init([&](KeyExchangeInit& i) { i.timestamp_ms = ts; });
    // Set after the init is built, because the clock stands for bob's time on receipt: with an
    // offset of 60001 he sees an init that is 60001 ms old.
    clock->set(ts + c.now_offset);
    auto r = bob.manager.handle_key_exchange_init(init);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      accepted = ts;
      EXPECT_EQ(bob.manager.get_conversation(alice.key())->last_key_exchange_ms, ts) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().to_string(), c.error) << c.name;
      // A refused init must not move the stored timestamp; otherwise a rejected message could
      // block later genuine ones.
      EXPECT_EQ(bob.manager.get_conversation(alice.key())->last_key_exchange_ms, accepted)
          << c.name;
    }
  }
}

TEST_F(KeyExchangeTest, ResponseTimesOutAndIsConsumedOnce) {
  const auto init = alice.manager.initiate_key_exchange(bob.key());
  auto response = bob.manager.handle_key_exchange_init(init);
  ASSERT_TRUE(response);
  // One millisecond beyond the 30000 ms limit, counted from alice's initiation.
  clock->advance(30001);
  auto late = alice.manager.handle_key_exchange_response(*response);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().to_string(), "key exchange error: key exchange timed out");
  // The timeout removed the pending entry, so the same response now fails for a different reason.
  auto again = alice.manager.handle_key_exchange_response(*response);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "key exchange error: no pending key exchange for this peer");
  EXPECT_EQ(key_of(alice, bob), nullptr);

  // 30000 ms is still in time.
  const auto init2 = alice.manager.initiate_key_exchange(bob.key());
  clock->advance(1);
  auto response2 = bob.manager.handle_key_exchange_init(init2);
  ASSERT_TRUE(response2) << response2.error();
  // Together with the 1 ms before bob's answer this makes exactly 30000 ms since the second
  // initiation. The response itself is 29999 ms old, well within the separate timestamp window.
  clock->advance(29999);
  EXPECT_TRUE(alice.manager.handle_key_exchange_response(*response2).has_value());
  EXPECT_TRUE(same_keys());
}

TEST_F(KeyExchangeTest, RefusesBadInitsInOrderWithoutChangingState) {
  const Peer carol{clock};
  // Properly signed, so that the zero key is the sole reason to refuse it.
  const auto zero_ephemeral = signed_init([](KeyExchangeInit& i) { i.ephemeral_public.fill(0); });
  KeyExchangeInit bad_sig = alice.manager.initiate_key_exchange(bob.key());
  bad_sig.identity_sig[0] ^= 1;
  KeyExchangeInit short_sig = alice.manager.initiate_key_exchange(bob.key());
  short_sig.identity_sig.pop_back();
  // Has two faults at once; the expected error shows which check runs first.
  KeyExchangeInit zero_and_bad_sig = zero_ephemeral;
  zero_and_bad_sig.identity_sig.clear();
  KeyExchangeInit bad_identity = alice.manager.initiate_key_exchange(bob.key());
  // The old signature is left in place: decoding the sender key fails before there is a key to
  // verify it with.
  bad_identity.sender_identity =
      *from_hex_array<32>("0200000000000000000000000000000000000000000000000000000000000000");
  // A genuine, correctly signed init that bob receives although it names carol, so only the
  // recipient check can stop it.
  const auto for_carol = alice.manager.initiate_key_exchange(carol.key());

  struct Case {
    const char* name;
    KeyExchangeInit init;
    std::string error;
  };
  const Case cases[] = {
      {"zero ephemeral key", zero_ephemeral,
       "key exchange error: rejected all-zero ephemeral public key"},
      {"zero ephemeral key is checked before the signature", zero_and_bad_sig,
       "key exchange error: rejected all-zero ephemeral public key"},
      {"sender not a curve point", bad_identity,
       "key exchange error: invalid sender identity: invalid Ed25519 public key: not a point on "
       "the curve"},
      {"63-byte signature", short_sig, "key exchange error: invalid init signature length"},
      {"wrong signature", bad_sig,
       "key exchange error: init identity signature verification failed"},
      {"addressed to carol", for_carol, "key exchange error: key exchange not addressed to us"},
  };
  for (const auto& c : cases) {
    auto r = bob.manager.handle_key_exchange_init(c.init);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
  // Bob started with nothing, so zero counts prove that none of the refused inits left a
  // conversation or pending entry behind.
  EXPECT_EQ(bob.manager.conversation_count(), 0u);
  EXPECT_EQ(bob.manager.pending_exchange_count(), 0u);

  // Comes last because a ban would mask the other errors: the init that failed on its zero key
  // above is now answered with the ban, which is therefore checked earlier.
  bob.manager.ban(alice.key());
  EXPECT_EQ(bob.manager.handle_key_exchange_init(zero_ephemeral).error(), CoreError::banned());
}

TEST_F(KeyExchangeTest, RefusesBadResponses) {
  const Peer carol{clock};
  const auto init = alice.manager.initiate_key_exchange(bob.key());
  const auto good = *bob.manager.handle_key_exchange_init(init);
  // Signs with bob's identity after a field was changed, so the response is authentic and the
  // refusal comes from the field's value.
  auto resign = [&](KeyExchangeResponse r) {
    const auto sig = bob.identity->sign(response_transcript(r));
    r.identity_sig.assign(sig.begin(), sig.end());
    return r;
  };
  KeyExchangeResponse to_carol = good;
  to_carol.initiator_identity = carol.key();
  KeyExchangeResponse old = good;
  // The clock stays at kStartMs throughout this test, so this is 60001 ms in the past for alice,
  // one more than allowed.
  old.timestamp_ms = kStartMs - 60001;
  KeyExchangeResponse future = good;
  future.timestamp_ms = kStartMs + 60001;
  KeyExchangeResponse tampered = good;
  // Not signed again, unlike the rows above: the signature still belongs to the original key.
  tampered.ephemeral_public[0] ^= 1;
  KeyExchangeResponse long_sig = good;
  long_sig.identity_sig.push_back(0);

  struct Case {
    const char* name;
    KeyExchangeResponse response;
    std::string error;
  };
  const Case cases[] = {
      {"not for us", resign(to_carol),
       "key exchange error: key exchange response not addressed to us"},
      {"too old", resign(old), "key exchange error: key exchange response timestamp too old"},
      {"too far ahead", resign(future),
       "key exchange error: key exchange response timestamp too far in the future"},
      {"changed after signing", tampered,
       "key exchange error: response identity signature verification failed"},
      {"65-byte signature", long_sig, "key exchange error: invalid response signature length"},
  };
  for (const auto& c : cases) {
    auto r = alice.manager.handle_key_exchange_response(c.response);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    // Unlike a timeout, these refusals keep the exchange pending, so a bad response cannot cancel
    // one that is still to come.
    EXPECT_TRUE(alice.manager.has_pending_exchange(bob.key())) << c.name;
  }
  // Exactly at the edges of the window is accepted.
  KeyExchangeResponse edge = good;
  edge.timestamp_ms = kStartMs - 60000;
  // Succeeds only because the pending entry outlived the five refusals, and 60000 ms is still
  // inside the window.
  EXPECT_TRUE(alice.manager.handle_key_exchange_response(resign(edge)).has_value());
}

TEST_F(KeyExchangeTest, LowOrderEphemeralKeyFailsDerivation) {
  // A correctly signed init whose ephemeral key is a point of order 4.
  const auto init = signed_init([](KeyExchangeInit& i) {
    i.ephemeral_public =
        *from_hex_array<32>("0100000000000000000000000000000000000000000000000000000000000000");
  });
  // The value is not all zero and the signature is valid, so the init passes the earlier checks
  // and fails when the shared secret comes out as zero. Even this late failure must not leave a
  // conversation.
  auto r = bob.manager.handle_key_exchange_init(init);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "key exchange error: ECDH produced zero shared secret (low-order point)");
  EXPECT_EQ(bob.manager.conversation_count(), 0u);
}

TEST(KeyExchangeLimitTest, EvictsTheOldestPendingExchange) {
  auto clock = std::make_shared<FakeClock>(kStartMs);
  Peer alice(clock, DmLimits{.max_pending_exchanges = 3});
  // A deque builds each peer in place and never relocates earlier ones when growing at the end, so
  // Peer need not be movable.
  std::deque<Peer> others;
  for (int i = 0; i < 4; ++i)
    others.emplace_back(clock);
  for (int i = 0; i < 3; ++i) {
    alice.manager.initiate_key_exchange(others[i].key());
    // Spaces the starts at 0, 10 and 20 ms, so that the oldest entry is unambiguous.
    clock->advance(10);
  }
  auto& log = LogCapture::get();
  // Drops the three earlier initiation lines, which makes the eviction warning the first line; it
  // is logged before the new exchange is announced.
  log.clear();
  alice.manager.initiate_key_exchange(others[3].key());
  EXPECT_EQ(alice.manager.pending_exchange_count(), 3u);
  EXPECT_FALSE(alice.manager.has_pending_exchange(others[0].key()));
  for (int i = 1; i < 4; ++i)
    EXPECT_TRUE(alice.manager.has_pending_exchange(others[i].key()));
  const auto lines = log.lines("tavoku_core::messaging");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "WARN evicting oldest pending key exchange (limit 3) peer=\"" +
                          to_hex(others[0].key()) + "\"");

  // Initiating again with a pending peer keeps the count at the limit.
  alice.manager.initiate_key_exchange(others[1].key());
  // The entry for this peer is replaced, so no room has to be made and the other pending exchanges
  // survive.
  EXPECT_EQ(alice.manager.pending_exchange_count(), 3u);
  EXPECT_TRUE(alice.manager.has_pending_exchange(others[2].key()));
}

}  // namespace
}  // namespace tavoku::core
