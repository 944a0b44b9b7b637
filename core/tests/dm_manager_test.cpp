/*
 * Drives DmManager from both ends of a conversation: alice and bob each own a manager, read one
 * shared FakeClock, and have completed a key exchange before a fixture test body starts. A message
 * leaves one manager as encoded bytes, is decoded into a SignedEnvelope, and goes into the other's
 * receive_message. The tests then compare the returned message with the stored conversation, its
 * unread count and its history. Error tables compare exact errors, and some rows carry two faults
 * at once to pin which check comes first. Limits on history, seen ids and conversations are tested
 * with separately built peers, because the fixture's peers use the default limits.
 */
#include "tavoku/core/dm_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "dm_test_support.hpp"
#include "log_capture.hpp"
#include "tavoku/core/codec.hpp"
#include "tavoku/core/envelope.hpp"
#include "tavoku/core/hex.hpp"

namespace tavoku::core {
namespace {

using testing_support::FakeClock;
using testing_support::kStartMs;
using testing_support::LogCapture;
using testing_support::Peer;

// The size is declared separately from the data, so a limit case can claim 52428800 bytes while
// carrying four characters.
FileAttachment attachment(std::string filename = "photo.png", std::uint64_t size = 3) {
  return FileAttachment{std::move(filename), "image/png", size, "YWJj", {}};
}

class DmManagerTest : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests may dereference the
  // conversation and its session key without checking them first.
  void SetUp() override { ASSERT_TRUE(testing_support::establish(alice, bob)); }

  // Dereferences the decode result unchecked, so it is meant for bytes a manager has just
  // produced, not for malformed input.
  SignedEnvelope envelope_of(const Bytes& encoded) { return *decode_envelope(encoded); }

  // A message from alice to bob built by hand, to reach what alice's
  // manager itself refuses to send.
  SignedEnvelope handmade(const DirectMessage& dm) {
    // The reference points into alice's own conversation, so it is used at once, before anything
    // changes that conversation.
    const SessionKey& key = *alice.manager.get_conversation(bob.key())->session_key;
    // Sealing here goes around send_message, so alice's history records nothing.
    // ContentLimitOnBothSides relies on that when it expects one message on her side.
    auto sealed = session_seal(key, codec::encode(dm));
    return seal_envelope(EncryptedDm{sealed->nonce, sealed->ciphertext}, *alice.identity);
  }

  // Must stay declared above the peers: members are initialized in declaration order, and both
  // initializers below read it.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kStartMs);
  Peer alice{clock};
  Peer bob{clock};
};

TEST_F(DmManagerTest, SendAndReceiveRecordBothSides) {
  // Moves off kStartMs so the timestamp checks can tell the send time from the moment the session
  // was set up.
  clock->advance(1000);
  auto sent = alice.manager.send_message(bob.key(), "hello bob", std::nullopt);
  ASSERT_TRUE(sent.has_value()) << sent.error();
  const Conversation& mine = *alice.manager.get_conversation(bob.key());
  ASSERT_EQ(mine.messages.size(), 1u);
  EXPECT_EQ(mine.messages[0].content, "hello bob");
  EXPECT_EQ(mine.messages[0].content_id, sent->content_id);
  EXPECT_TRUE(mine.messages[0].is_outgoing);
  EXPECT_EQ(mine.messages[0].sender_pubkey, alice.key());
  EXPECT_EQ(mine.messages[0].timestamp_ms, kStartMs + 1000);
  // A sender's own message does not count as unread; the receiver's count below goes to 1 for the
  // same message.
  EXPECT_EQ(mine.unread_count, 0u);

  auto received = bob.manager.receive_message(envelope_of(sent->envelope));
  ASSERT_TRUE(received.has_value()) << received.error();
  EXPECT_EQ(received->content, "hello bob");
  EXPECT_EQ(received->content_id, sent->content_id);  // both sides name it alike
  EXPECT_FALSE(received->is_outgoing);
  EXPECT_EQ(received->sender_pubkey, alice.key());
  EXPECT_EQ(received->timestamp_ms, kStartMs + 1000);
  // This send carries no sender content id. SenderContentIdIsKept covers a message that has one.
  EXPECT_FALSE(received->sender_content_id.has_value());
  const Conversation& theirs = *bob.manager.get_conversation(alice.key());
  EXPECT_EQ(theirs.unread_count, 1u);
  // What receive_message returns must equal what it stored, field for field.
  EXPECT_EQ(theirs.messages.back(), *received);

  bob.manager.mark_read(alice.key());
  EXPECT_EQ(bob.manager.get_conversation(alice.key())->unread_count, 0u);
}

TEST_F(DmManagerTest, EncryptMessageLeavesTheHistoryAlone) {
  auto bytes = alice.manager.encrypt_message(bob.key(), "just bytes");
  ASSERT_TRUE(bytes.has_value());
  // encrypt_message returns only the bytes and records nothing, yet bob accepts them below like a
  // message that was sent.
  EXPECT_TRUE(alice.manager.get_conversation(bob.key())->messages.empty());
  auto received = bob.manager.receive_message(envelope_of(*bytes));
  ASSERT_TRUE(received.has_value()) << received.error();
  EXPECT_EQ(received->content, "just bytes");
}

TEST_F(DmManagerTest, ReplayedEnvelopeIsRefusedWithoutTouchingTheCount) {
  auto sent = alice.manager.send_message(bob.key(), "once", std::nullopt);
  ASSERT_TRUE(sent);
  ASSERT_TRUE(bob.manager.receive_message(envelope_of(sent->envelope)));
  // The same bytes are decoded afresh, so the replay has to be recognised by what the envelope
  // holds and not by object identity.
  auto again = bob.manager.receive_message(envelope_of(sent->envelope));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "messaging error: duplicate message (replay detected)");
  const Conversation& c = *bob.manager.get_conversation(alice.key());
  EXPECT_EQ(c.unread_count, 1u);
  EXPECT_EQ(c.messages.size(), 1u);
}

TEST_F(DmManagerTest, ContentLimitOnBothSides) {
  // The limit is inclusive: 8192 bytes pass on both sides and 8193 are refused on both.
  const std::string at_limit(8192, 'x');
  const std::string over(8193, 'x');
  auto ok = alice.manager.send_message(bob.key(), at_limit, std::nullopt);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_TRUE(bob.manager.receive_message(envelope_of(ok->envelope)).has_value());

  const auto too_large = CoreError::message_too_large(8193, 8192);
  EXPECT_EQ(alice.manager.send_message(bob.key(), over, std::nullopt).error(), too_large);
  EXPECT_EQ(alice.manager.encrypt_message(bob.key(), over).error(), too_large);
  // The envelope is correctly signed and sealed, so the content limit is what stops it. The
  // receiver must not rely on the sender having checked.
  EXPECT_EQ(bob.manager.receive_message(handmade(DirectMessage{over, kStartMs, {}, {}})).error(),
            too_large);
  // Only the at-limit message is recorded on either side, which means a refusal has to come before
  // the history is written.
  EXPECT_EQ(alice.manager.get_conversation(bob.key())->messages.size(), 1u);
  EXPECT_EQ(bob.manager.get_conversation(alice.key())->messages.size(), 1u);
}

TEST_F(DmManagerTest, FileOnlyMessagesAndAttachmentChecks) {
  // Empty text is allowed when a file comes with it; the checks below show it refused without one.
  auto sent = alice.manager.send_message(bob.key(), "", attachment());
  ASSERT_TRUE(sent.has_value()) << sent.error();
  auto received = bob.manager.receive_message(envelope_of(sent->envelope));
  ASSERT_TRUE(received.has_value()) << received.error();
  EXPECT_EQ(received->content, "");
  EXPECT_EQ(received->attachment, attachment());
  EXPECT_TRUE(alice.manager.encrypt_message_with_attachment(bob.key(), "", attachment()));
  // The wording differs by path: the encrypt functions say "is empty" while send_message says
  // "cannot be empty". The full text is compared, so merging the two messages would fail here.
  EXPECT_EQ(alice.manager.encrypt_message(bob.key(), "").error().to_string(),
            "messaging error: message content is empty");
  EXPECT_EQ(alice.manager.encrypt_message_with_attachment(bob.key(), "", std::nullopt)
                .error()
                .to_string(),
            "messaging error: message content is empty");
  EXPECT_EQ(alice.manager.send_message(bob.key(), "", std::nullopt).error().to_string(),
            "messaging error: message content cannot be empty");

  struct Case {
    const char* name;
    FileAttachment file;
    CoreError error;
  };
  // Each row is one step past a limit: 52428801 against 52428800 bytes, 0 characters where at
  // least one is needed, and 256 against 255.
  const Case cases[] = {
      {"too large", attachment("a.bin", 52428801),
       CoreError::message_too_large(52428801, 52428800)},
      {"no name", attachment(""), CoreError::messaging("filename cannot be empty")},
      {"256-byte name", attachment(std::string(256, 'n')),
       CoreError::messaging("filename too long")},
  };
  // Each file goes through sending, encrypting and receiving, and the same error is expected from
  // all three.
  for (const auto& c : cases) {
    EXPECT_EQ(alice.manager.send_message(bob.key(), "x", c.file).error(), c.error) << c.name;
    EXPECT_EQ(alice.manager.encrypt_message_with_attachment(bob.key(), "x", c.file).error(),
              c.error)
        << c.name;
    EXPECT_EQ(
        bob.manager.receive_message(handmade(DirectMessage{"x", kStartMs, {}, c.file})).error(),
        c.error)
        << c.name;
  }
  // Both limits are met exactly in one message, so they are inclusive. The declared size is not
  // compared with the length of the data.
  EXPECT_TRUE(
      alice.manager.send_message(bob.key(), "x", attachment(std::string(255, 'n'), 52428800)));
}

// A clock that moves on by a millisecond every time it is read.
class TickingClock final : public Clock {
 public:
  explicit TickingClock(std::uint64_t start_ms) : next_(start_ms) {}
  // fetch_add returns the value before the increment, so the first read gives start_ms and the
  // second start_ms + 1.
  std::uint64_t now_ms() const override { return next_.fetch_add(1); }

 private:
  // Mutable because now_ms() is const in the Clock interface but has to move the value on.
  mutable std::atomic<std::uint64_t> next_;
};

// With a ticking clock, reading the time once for the message and again for the history would give
// two different values. Equality at the end therefore shows that one reading serves both.
TEST_F(DmManagerTest, HistoryKeepsTheTimeTheMessageCarries) {
  auto identity = std::make_shared<const Identity>(Identity::generate());
  // Built directly because Peer accepts only a FakeClock. The key exchange that establish() would
  // run is spelled out below for the same reason.
  DmManager carol(identity, std::make_shared<TickingClock>(kStartMs));
  auto response = bob.manager.handle_key_exchange_init(carol.initiate_key_exchange(bob.key()));
  ASSERT_TRUE(response.has_value()) << response.error();
  ASSERT_TRUE(carol.handle_key_exchange_response(*response));

  // One pass sends text alone and the other adds a file, so both forms are held to the same rule.
  for (const auto& file : {std::optional<FileAttachment>{}, std::optional{attachment()}}) {
    auto sent = carol.send_message(bob.key(), "tick", file);
    ASSERT_TRUE(sent.has_value()) << sent.error();
    // Open what was sent with carol's own session key.
    auto opened = open_envelope(envelope_of(sent->envelope));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    const auto& sealed = std::get<EncryptedDm>(opened->message);
    const SessionKey& key = *carol.get_conversation(bob.key())->session_key;
    // session_open takes the ciphertext before the nonce, the reverse of the order in which
    // EncryptedDm is filled.
    auto dm = codec::decode<DirectMessage>(*session_open(key, sealed.ciphertext, sealed.nonce));
    ASSERT_TRUE(dm.has_value()) << dm.error();
    EXPECT_EQ(carol.get_conversation(bob.key())->messages.back().timestamp_ms, dm->timestamp_ms);
  }
}

// check_text is static and sees just the text and whether a file comes with it. Each row is also
// sent for real, so the early check and send_message cannot drift apart unnoticed.
TEST_F(DmManagerTest, CheckTextMatchesWhatSendRefuses) {
  const std::string at_limit(8192, 'x');
  // Over the limit and not UTF-8 either: the size is reported.
  const std::string over_and_invalid = std::string(8192, 'x') + "\xff";
  const auto not_utf8 = CoreError::messaging("message content is not valid UTF-8");
  // A key alice has no conversation with. Getting the text error for it shows that the text check
  // wins over the session lookup.
  const PublicKey stranger = Identity::generate().public_key();
  struct Case {
    const char* name;
    std::string content;
    bool has_attachment;
    // No value means the text is accepted.
    std::optional<CoreError> error;
  };
  // The invalid rows cover different ways to break UTF-8: a two-byte lead followed by an ASCII
  // character, '/' spelled in two bytes instead of one, the code point U+D800, and a three-byte
  // sequence that stops after two. The one-byte-over row has a file, showing that an attachment
  // does not raise the text limit.
  const Case cases[] = {
      {"empty", "", false, CoreError::messaging("message content cannot be empty")},
      {"empty with a file", "", true, std::nullopt},
      {"at the limit", at_limit, false, std::nullopt},
      {"multi-byte text", "h\xc3\xa9llo \xf0\x9f\x98\x80", false, std::nullopt},
      {"one byte over", at_limit + "x", true, CoreError::message_too_large(8193, 8192)},
      {"size before UTF-8", over_and_invalid, false, CoreError::message_too_large(8193, 8192)},
      {"broken sequence", "ok \xc3\x28", false, not_utf8},
      {"overlong slash", "\xc0\xaf", true, not_utf8},
      {"surrogate", "\xed\xa0\x80", false, not_utf8},
      {"truncated at the end", "abc\xe2\x82", false, not_utf8},
  };
  for (const auto& c : cases) {
    const std::optional<FileAttachment> file =
        c.has_attachment ? std::optional{attachment()} : std::nullopt;
    auto checked = DmManager::check_text(c.content, c.has_attachment);
    // Accepted rows must also go through a real send; the continue keeps them away from the error
    // checks below.
    if (!c.error) {
      EXPECT_TRUE(checked.has_value()) << c.name << ": " << checked.error();
      EXPECT_TRUE(alice.manager.send_message(bob.key(), c.content, file).has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(checked.error(), *c.error) << c.name;
    EXPECT_EQ(alice.manager.send_message(bob.key(), c.content, file).error(), *c.error) << c.name;
    // The text is judged before the session is looked for.
    EXPECT_EQ(alice.manager.send_message(stranger, c.content, file).error(), *c.error) << c.name;
  }
}

TEST_F(DmManagerTest, RefusesTextTheReceiverCouldNotDecode) {
  const auto bad_content = CoreError::messaging("message content is not valid UTF-8");
  const auto bad_file = CoreError::messaging("attachment text is not valid UTF-8");
  // Starts from a valid attachment and lets the caller spoil it, so a row has just the faults its
  // lambda puts in.
  auto with = [](auto change) {
    FileAttachment file = attachment();
    change(file);
    return std::optional{file};
  };
  struct Case {
    const char* name;
    std::string content;
    std::optional<FileAttachment> file;
    CoreError error;
  };
  // Two rows carry two faults to fix the order: bad content is reported before bad file text, and
  // an excessive size before bad file text. The mime type row has empty content, which the file
  // makes acceptable, so the file's text is what fails.
  const Case cases[] = {
      {"content", "caf\xe9", std::nullopt, bad_content},
      {"filename", "x", with([](auto& f) { f.filename = "\xff.png"; }), bad_file},
      {"mime type", "", with([](auto& f) { f.mime_type = "image/\xfe"; }), bad_file},
      {"data", "x", with([](auto& f) { f.data = "YW\x80J"; }), bad_file},
      {"content before the file", "\xc3", with([](auto& f) { f.data = "\xff"; }), bad_content},
      // The size and name limits come before the text of the file.
      {"size before text", "x", with([](auto& f) {
         f.size = 52428801;
         f.data = "\xff";
       }),
       CoreError::message_too_large(52428801, 52428800)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(alice.manager.send_message(bob.key(), c.content, c.file).error(), c.error) << c.name;
    EXPECT_EQ(alice.manager.encrypt_message_with_attachment(bob.key(), c.content, c.file).error(),
              c.error)
        << c.name;
    // encrypt_message takes no file, so a row whose fault lies in the attachment would lose it
    // here and "x" would simply be accepted.
    if (!c.file) {
      EXPECT_EQ(alice.manager.encrypt_message(bob.key(), c.content).error(), c.error) << c.name;
    }
  }
  EXPECT_TRUE(alice.manager.get_conversation(bob.key())->messages.empty());
}

TEST_F(DmManagerTest, ClockWindowOfIncomingMessages) {
  auto& log = LogCapture::get();
  struct Case {
    std::int64_t offset;
    bool own_time_kept;
  };
  // The window is 300000 ms either way, ends included. One millisecond beyond it the message is
  // still accepted, but bob's local time replaces the time it carries.
  for (const Case& c :
       {Case{300000, true}, Case{-300000, true}, Case{300001, false}, Case{-300001, false}}) {
    // Emptied on each pass so that a warning from an earlier offset cannot be counted again.
    log.clear();
    // The signed offset is converted to unsigned and the sum wraps, which still gives the right
    // result: -300000 yields 1699999700000.
    const std::uint64_t ts = kStartMs + c.offset;
    auto r = bob.manager.receive_message(handmade(DirectMessage{"t", ts, {}, {}}));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->timestamp_ms, c.own_time_kept ? ts : kStartMs) << c.offset;
    const auto lines = log.lines("tavoku_core::messaging");
    const std::string warning =
        "WARN DM timestamp outside acceptable window — overriding with local "
        "time peer=\"" +
        to_hex(alice.key()) + "\" message_ts=" + std::to_string(ts) +
        " local_ts=" + std::to_string(kStartMs);
    // Counting exact matches lets other log lines pass and also catches a warning that is written
    // twice.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), c.own_time_kept ? 0 : 1) << c.offset;
  }
}

TEST_F(DmManagerTest, SenderContentIdIsKept) {
  ContentId theirs;
  theirs.fill(0x77);
  auto r = bob.manager.receive_message(handmade(DirectMessage{"t", kStartMs, theirs, {}}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->sender_content_id, theirs);
  // The id claimed by the sender is kept beside the one bob assigns and does not replace it.
  EXPECT_NE(r->content_id, theirs);
}

TEST_F(DmManagerTest, RefusalsLeaveTheManagerUnchanged) {
  Peer carol{clock};
  // Bob is never given this init, so carol holds half an exchange and bob has no session with her.
  // The from_carol case below needs that.
  const auto carol_to_bob_init = carol.manager.initiate_key_exchange(bob.key());
  // Carol has a conversation with bob but no session key yet.
  EXPECT_EQ(carol.manager.send_message(bob.key(), "hi", std::nullopt).error(),
            CoreError::no_session());
  EXPECT_EQ(carol.manager.encrypt_message(bob.key(), "hi").error(), CoreError::no_session());

  const SignedEnvelope good = handmade(DirectMessage{"ok", kStartMs, {}, {}});
  SignedEnvelope bad_sig = good;
  // One flipped bit leaves the payload intact, so the signature is the only thing wrong with this
  // envelope.
  bad_sig.signature[5] ^= 1;
  // Signed properly by alice, so it passes the signature check and is refused for its kind.
  SignedEnvelope not_dm = seal_envelope(MessageDelete{{}, 1}, *alice.identity);
  SignedEnvelope wrong_key;
  {
    // Sealed under a key bob does not have.
    const SessionKey other(Bytes(32, 9));
    auto sealed = session_seal(other, codec::encode(DirectMessage{"x", kStartMs, {}, {}}));
    wrong_key = seal_envelope(EncryptedDm{sealed->nonce, sealed->ciphertext}, *alice.identity);
  }
  SignedEnvelope not_a_dm_inside;
  {
    const SessionKey& key = *alice.manager.get_conversation(bob.key())->session_key;
    // Sealed under the real session key: decryption succeeds, and the failure comes from decoding
    // these three bytes as a DirectMessage.
    auto sealed = session_seal(key, Bytes{1, 2, 3});
    not_a_dm_inside =
        seal_envelope(EncryptedDm{sealed->nonce, sealed->ciphertext}, *alice.identity);
  }
  SignedEnvelope from_carol;
  {
    // Any key will do, because bob has none for carol. The expected error is NoSession and not
    // Crypto, so the session is looked up before decryption is tried.
    auto sealed =
        session_seal(SessionKey(Bytes(32, 1)), codec::encode(DirectMessage{"x", 0, {}, {}}));
    from_carol = seal_envelope(EncryptedDm{sealed->nonce, sealed->ciphertext}, *carol.identity);
  }

  struct Case {
    const char* name;
    SignedEnvelope envelope;
    ErrorKind kind;
    // Left empty where only the error kind is compared.
    std::string text;
  };
  const Case cases[] = {
      {"bad signature", bad_sig, ErrorKind::InvalidSignature, ""},
      {"not a direct message", not_dm, ErrorKind::Messaging, "expected EncryptedDm wire message"},
      {"no session with carol", from_carol, ErrorKind::NoSession, ""},
      {"wrong session key", wrong_key, ErrorKind::Crypto, "aead::Error"},
      {"garbage inside", not_a_dm_inside, ErrorKind::Serialization, ""},
  };
  for (const auto& c : cases) {
    auto r = bob.manager.receive_message(c.envelope);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text) << c.name;
    }
  }
  const Conversation& c = *bob.manager.get_conversation(alice.key());
  EXPECT_TRUE(c.messages.empty());
  EXPECT_EQ(c.unread_count, 0u);
  // Still only alice: the envelope from carol did not create a conversation on its way to being
  // refused.
  EXPECT_EQ(bob.manager.conversation_count(), 1u);

  // None of the refused ones entered the seen set: the good one still goes
  // through, and the refused ones do not count as seen.
  EXPECT_TRUE(bob.manager.receive_message(good).has_value());
  EXPECT_EQ(bob.manager.receive_message(not_dm).error().text(),
            "expected EncryptedDm wire message");

  bob.manager.ban(alice.key());
  // This envelope was accepted a moment ago and would count as a duplicate, yet the error is
  // banned, so the ban is checked before the replay.
  EXPECT_EQ(bob.manager.receive_message(good).error(), CoreError::banned());
  EXPECT_EQ(bob.manager.send_message(alice.key(), "x", std::nullopt).error(), CoreError::banned());
  EXPECT_EQ(bob.manager.encrypt_message(alice.key(), "x").error(), CoreError::banned());
  (void)carol_to_bob_init;
}

TEST_F(DmManagerTest, ReplayCheckComesBeforeTheKindCheck) {
  const SignedEnvelope sealed = seal_envelope(MessageDelete{{}, 1}, *alice.identity);
  const SignedEnvelope good = handmade(DirectMessage{"ok", kStartMs, {}, {}});
  ASSERT_TRUE(bob.manager.receive_message(good));
  EXPECT_EQ(bob.manager.receive_message(good).error().text(),
            "duplicate message (replay detected)");
  EXPECT_EQ(bob.manager.receive_message(sealed).error().text(),
            "expected EncryptedDm wire message");
}

TEST_F(DmManagerTest, SummariesNewestFirstWithPreviews) {
  Peer carol{clock};
  Peer dave{clock};
  ASSERT_TRUE(testing_support::establish(carol, bob));
  ASSERT_TRUE(testing_support::establish(dave, bob));

  // 101 characters, three of them two bytes long: cut to 97 and "...".
  std::string long_text = "\xc3\xa9\xc3\xa9\xc3\xa9" + std::string(98, 'a');
  // Exactly at the preview limit, so it must come back whole, without the dots.
  const std::string exactly_100(100, 'b');
  clock->set(kStartMs + 5);
  ASSERT_TRUE(
      bob.manager.receive_message(handmade(DirectMessage{long_text, kStartMs + 5, {}, {}})));
  auto from_carol = carol.manager.send_message(bob.key(), exactly_100, std::nullopt);
  // The second send has the same text but a later time. Bob receives both after this, and each
  // keeps the time it carries, so carol's last activity is kStartMs + 9.
  clock->set(kStartMs + 9);
  auto from_carol_later = carol.manager.send_message(bob.key(), exactly_100, std::nullopt);
  ASSERT_TRUE(from_carol && from_carol_later);
  ASSERT_TRUE(bob.manager.receive_message(envelope_of(from_carol->envelope)));
  ASSERT_TRUE(bob.manager.receive_message(envelope_of(from_carol_later->envelope)));
  bob.manager.set_peer_username(carol.key(), "carol");
  // Naming an unknown peer must not create a conversation; the count of three below would show it.
  bob.manager.set_peer_username(Identity::generate().public_key(), "nobody");  // no conversation

  const auto summaries = bob.manager.conversation_summaries();
  ASSERT_EQ(summaries.size(), 3u);
  // Newest activity first: carol at +9, alice at +5, then dave, who has only exchanged keys.
  EXPECT_EQ(summaries[0].peer_pubkey, carol.key());
  EXPECT_EQ(summaries[0].last_activity_ms, kStartMs + 9);
  EXPECT_EQ(summaries[0].last_message_preview, exactly_100);
  EXPECT_EQ(summaries[0].peer_username, "carol");
  EXPECT_EQ(summaries[0].unread_count, 2u);
  EXPECT_EQ(summaries[1].peer_pubkey, alice.key());
  // The cut counts characters, not bytes: three two-byte ones and 94 of the 98 letters make 97,
  // and the dots bring it to 100. Cutting by bytes would keep fewer letters.
  EXPECT_EQ(summaries[1].last_message_preview,
            "\xc3\xa9\xc3\xa9\xc3\xa9" + std::string(94, 'a') + "...");
  EXPECT_EQ(summaries[2].peer_pubkey, dave.key());
  // A conversation without messages has no preview and an activity of 0, which places it last.
  EXPECT_EQ(summaries[2].last_message_preview, std::nullopt);
  EXPECT_EQ(summaries[2].last_activity_ms, 0u);
  EXPECT_EQ(bob.manager.conversation_count(), 3u);
}

TEST(DmManagerLimitTest, EvictsTheLeastRecentlyActiveConversation) {
  auto clock = std::make_shared<FakeClock>(kStartMs);
  // Only bob gets the small limits, so the three messages below overflow his history and his seen
  // set while the senders keep the defaults.
  Peer bob(clock, DmLimits{.max_conversations = 2, .max_history = 2, .max_seen_ids = 2});
  Peer alice(clock), carol(clock), dave(clock);
  ASSERT_TRUE(testing_support::establish(alice, bob));
  ASSERT_TRUE(testing_support::establish(carol, bob));

  std::vector<SignedEnvelope> from_alice;
  for (int i = 0; i < 3; ++i) {
    // Each message gets its own timestamp, and alice's conversation ends up with an activity above
    // 0, which saves it from eviction later.
    clock->advance(1);
    auto sent = alice.manager.send_message(bob.key(), "m" + std::to_string(i), std::nullopt);
    // Kept so that the same envelopes can be replayed once the loop is done.
    from_alice.push_back(*decode_envelope(sent->envelope));
    ASSERT_TRUE(bob.manager.receive_message(from_alice.back()));
  }
  // History keeps the newest two; the seen set forgets the oldest id, so
  // that envelope is accepted again while the newer ones are not.
  const Conversation& c = *bob.manager.get_conversation(alice.key());
  ASSERT_EQ(c.messages.size(), 2u);
  EXPECT_EQ(c.messages.front().content, "m1");
  // Trimming the history does not lower the unread count: m0 is gone from the messages but still
  // counted.
  EXPECT_EQ(c.unread_count, 3u);
  // After three messages the seen set holds the ids of m1 and m2, so replaying m2 is caught while
  // m0 below is taken as new.
  EXPECT_EQ(bob.manager.receive_message(from_alice[2]).error().text(),
            "duplicate message (replay detected)");
  EXPECT_TRUE(bob.manager.receive_message(from_alice[0]).has_value());

  // Carol's conversation has no messages (activity 0), so dave's arrival
  // evicts it, and her session key with it.
  ASSERT_TRUE(testing_support::establish(dave, bob));
  // The newcomer takes the evicted conversation's place, so the total stays at the limit of 2.
  EXPECT_EQ(bob.manager.conversation_count(), 2u);
  EXPECT_EQ(bob.manager.get_conversation(carol.key()), nullptr);
  EXPECT_NE(bob.manager.get_conversation(alice.key()), nullptr);
}

}  // namespace
}  // namespace tavoku::core
