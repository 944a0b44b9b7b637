/*
 * Keeps direct-message conversations and turns messages into signed, encrypted envelopes and back.
 * Outgoing messages pass check_outgoing, which also finds the session key, then
 * seal_direct_message, and are last wrapped in an envelope with the local identity. Incoming ones
 * go through receive_message, which opens the envelope, looks for replays, decrypts and then
 * stores. Both directions need a conversation that already has a session key. History and the set
 * of seen ids are bounded by the limits given at construction.
 */
#include "tavoku/core/dm_manager.hpp"

#include <algorithm>

#include "tavoku/core/blake3.hpp"
#include "tavoku/core/codec.hpp"
#include "tavoku/core/envelope.hpp"
#include "tavoku/core/hex.hpp"
#include "tavoku/core/log.hpp"
#include "tavoku/core/utf8.hpp"

namespace tavoku::core {
namespace {

constexpr std::string_view kTarget = "tavoku_core::messaging";

// Applied to both sent and received attachments, so changing a limit here also changes which
// incoming messages are accepted.
Result<void> check_attachment(const FileAttachment& attachment) {
  if (attachment.size > kMaxAttachmentBytes) {
    return fail(CoreError::message_too_large(attachment.size, kMaxAttachmentBytes));
  }
  if (attachment.filename.empty()) return fail(CoreError::messaging("filename cannot be empty"));
  if (attachment.filename.size() > kMaxFilenameBytes) {
    return fail(CoreError::messaging("filename too long"));
  }
  return {};
}

// Every receiver's codec refuses a message with text that is not UTF-8, so
// such a message would be recorded here as sent and then lost there. A
// received attachment has passed the codec already and is not checked again.
Result<void> check_attachment_text(const FileAttachment& attachment) {
  if (!is_valid_utf8(attachment.filename) || !is_valid_utf8(attachment.mime_type) ||
      !is_valid_utf8(attachment.data)) {
    return fail(CoreError::messaging("attachment text is not valid UTF-8"));
  }
  return {};
}

}  // namespace

DmManager::DmManager(std::shared_ptr<const Identity> identity, std::shared_ptr<const Clock> clock,
                     DmLimits limits)
    : identity_(std::move(identity)), clock_(std::move(clock)), limits_(limits) {}

Result<void> DmManager::check_text(std::string_view content, bool has_attachment) {
  if (content.empty() && !has_attachment) {
    return fail(CoreError::messaging("message content cannot be empty"));
  }
  // The limit counts bytes, not characters: a two-byte letter such as é counts twice.
  if (content.size() > kMaxContentBytes) {
    return fail(CoreError::message_too_large(content.size(), kMaxContentBytes));
  }
  if (!is_valid_utf8(content)) {
    return fail(CoreError::messaging("message content is not valid UTF-8"));
  }
  return {};
}

// Content is checked first, then the ban, then the session, so the first failing test decides
// which error the caller sees.
Result<const SessionKey*> DmManager::check_outgoing(
    const PublicKey& peer, std::string_view content,
    const std::optional<FileAttachment>& attachment) const {
  if (auto ok = check_text(content, attachment.has_value()); !ok) return fail(ok.error());
  if (attachment) {
    if (auto ok = check_attachment(*attachment); !ok) return fail(ok.error());
    if (auto ok = check_attachment_text(*attachment); !ok) return fail(ok.error());
  }
  if (is_banned(peer)) return fail(CoreError::banned());
  const Conversation* conversation = get_conversation(peer);
  if (conversation == nullptr || !conversation->session_key) return fail(CoreError::no_session());
  // Points into the stored conversation, so the key must be used before that conversation can be
  // erased or its key replaced.
  return &*conversation->session_key;
}

// The timestamp is passed in rather than read here, so that send_message can put the same value in
// its history.
Result<EncryptedDm> DmManager::seal_direct_message(
    const SessionKey& key, std::string_view content, std::uint64_t timestamp_ms,
    const std::optional<FileAttachment>& attachment) const {
  DirectMessage dm;
  dm.content = content;
  dm.timestamp_ms = timestamp_ms;
  dm.attachment = attachment;
  const Bytes plaintext = codec::encode(dm);
  auto sealed = session_seal(key, plaintext);
  if (!sealed) return fail(sealed.error());
  // The nonce travels with the ciphertext because session_open needs both.
  return EncryptedDm{sealed->nonce, std::move(sealed->ciphertext)};
}

Result<Bytes> DmManager::encrypt_message(const PublicKey& peer, std::string_view content) {
  if (content.empty()) return fail(CoreError::messaging("message content is empty"));
  return encrypt_message_with_attachment(peer, content, std::nullopt);
}

// Builds the envelope without adding the message to the conversation's history; send_message is
// the variant that records it.
Result<Bytes> DmManager::encrypt_message_with_attachment(
    const PublicKey& peer, std::string_view content,
    const std::optional<FileAttachment>& attachment) {
  if (content.empty() && !attachment) {
    return fail(CoreError::messaging("message content is empty"));
  }
  auto key = check_outgoing(peer, content, attachment);
  if (!key) return fail(key.error());
  // The first star unwraps the Result, the second follows the pointer to the key.
  auto sealed = seal_direct_message(**key, content, now(), attachment);
  if (!sealed) return fail(sealed.error());
  return encode_envelope(seal_envelope(std::move(*sealed), *identity_));
}

Result<SentMessage> DmManager::send_message(const PublicKey& peer, std::string_view content,
                                            const std::optional<FileAttachment>& attachment) {
  auto key = check_outgoing(peer, content, attachment);
  if (!key) return fail(key.error());
  // One reading of the clock: the history shows the time the peer receives.
  const std::uint64_t timestamp_ms = now();
  auto sealed = seal_direct_message(**key, content, timestamp_ms, attachment);
  if (!sealed) return fail(sealed.error());

  SentMessage sent;
  // The id has to be computed before the next line moves the sealed message away.
  sent.content_id = content_id(*sealed);
  sent.envelope = encode_envelope(seal_envelope(std::move(*sealed), *identity_));

  ConversationMessage message;
  message.content = content;
  message.attachment = attachment;
  message.content_id = sent.content_id;
  message.timestamp_ms = timestamp_ms;
  message.sender_pubkey = identity_->public_key();
  message.is_outgoing = true;
  // Recorded only once sealing has succeeded. The lookup cannot throw, since check_outgoing found
  // this conversation and nothing has erased it since.
  append(conversations_.at(peer), std::move(message));
  TLOG(DEBUG, kTarget, "message encrypted and queued",
       {{"peer", to_hex(peer)},
        {"content_id", to_hex(sent.content_id)},
        {"has_attachment", attachment.has_value()}});
  return sent;
}

// Stored state changes only after the last check, so a refused message leaves the history, the
// unread count and the seen ids as they were.
Result<ConversationMessage> DmManager::receive_message(const SignedEnvelope& envelope) {
  const PublicKey& sender = envelope.sender_pubkey;
  if (is_banned(sender)) return fail(CoreError::banned());
  auto opened = open_envelope(envelope);
  if (!opened) return fail(opened.error());

  // The payload decoded exactly and the encoding is canonical, so its hash
  // is the hash of the encoded wire message.
  const ContentId id = blake3::hash(envelope.payload);
  if (seen_.contains(id)) {
    TLOG(WARN, kTarget, "replay detected — dropping duplicate message",
         {{"content_id", to_hex(id)}});
    return fail(CoreError::messaging("duplicate message (replay detected)"));
  }
  const auto* encrypted = std::get_if<EncryptedDm>(&opened->message);
  if (encrypted == nullptr) return fail(CoreError::messaging("expected EncryptedDm wire message"));
  auto it = conversations_.find(sender);
  if (it == conversations_.end() || !it->second.session_key) return fail(CoreError::no_session());

  auto plaintext = session_open(*it->second.session_key, encrypted->ciphertext, encrypted->nonce);
  if (!plaintext) return fail(plaintext.error());
  auto dm = codec::decode<DirectMessage>(*plaintext);
  if (!dm) return fail(dm.error());
  // The sender may not have applied the limits, so they are enforced again on the decrypted
  // message.
  if (dm->content.size() > kMaxContentBytes) {
    return fail(CoreError::message_too_large(dm->content.size(), kMaxContentBytes));
  }
  if (dm->attachment) {
    if (auto ok = check_attachment(*dm->attachment); !ok) return fail(ok.error());
  }

  const std::uint64_t now_ms = now();
  std::uint64_t timestamp = dm->timestamp_ms;
  // Message times drive both the summary order and eviction. A time far in the future would keep a
  // conversation on top and protect it from eviction, so the local clock replaces it. The
  // difference is absolute, so times too far in the past are replaced as well.
  if (abs_diff(now_ms, timestamp) > kMessageClockWindowMs) {
    TLOG(WARN, kTarget, "DM timestamp outside acceptable window — overriding with local time",
         {{"peer", to_hex(sender)}, {"message_ts", timestamp}, {"local_ts", now_ms}});
    timestamp = now_ms;
  }

  ConversationMessage message;
  message.content = std::move(dm->content);
  message.attachment = std::move(dm->attachment);
  message.content_id = id;
  message.timestamp_ms = timestamp;
  message.sender_pubkey = sender;
  message.is_outgoing = false;
  // This id comes from inside the decrypted message and is kept apart from content_id, which was
  // computed here from the payload.
  message.sender_content_id = dm->content_id;
  // Passed as a copy because the same message is returned to the caller below.
  append(it->second, message);
  ++it->second.unread_count;
  // Marking the id any earlier would make a message that failed a later check look like a replay
  // when it is delivered again.
  remember_seen(id);
  TLOG(DEBUG, kTarget, "message received and decrypted",
       {{"peer", to_hex(sender)}, {"content_id", to_hex(id)}});
  return message;
}

// Trims from the front, so the oldest messages go first: with a limit of 2, adding C to A, B
// leaves B, C. A limit of 0 keeps nothing, not even the new message.
void DmManager::append(Conversation& conversation, ConversationMessage message) {
  conversation.messages.push_back(std::move(message));
  while (conversation.messages.size() > limits_.max_history)
    conversation.messages.pop_front();
}

// The set answers lookups and the queue remembers arrival order, so both must hold the same ids.
// The id must be new: a repeat would enter the queue twice but the set once. receive_message
// ensures this with its replay check.
void DmManager::remember_seen(const ContentId& id) {
  seen_.insert(id);
  seen_order_.push_back(id);
  // With a limit of 3 and A, B, C stored, adding D forgets A.
  while (seen_.size() > limits_.max_seen_ids) {
    seen_.erase(seen_order_.front());
    seen_order_.pop_front();
  }
}

// Returns null for an unknown peer instead of creating a conversation. The pointer must not be
// used after that conversation is evicted.
const Conversation* DmManager::get_conversation(const PublicKey& peer) const {
  auto it = conversations_.find(peer);
  return it == conversations_.end() ? nullptr : &it->second;
}

// At the limit, a new peer pushes out the conversation whose last message is oldest, together with
// its history and session key. References and pointers to that conversation become invalid.
Conversation& DmManager::get_or_create_conversation(const PublicKey& peer) {
  if (auto it = conversations_.find(peer); it != conversations_.end()) return it->second;
  // The second test matters for a limit of 0: with no conversations, min_element would return
  // end(), which must not be read or erased.
  if (conversations_.size() >= limits_.max_conversations && !conversations_.empty()) {
    auto last_activity = [](const Conversation& c) {
      // A conversation without messages counts as time 0, so it is evicted before those with later
      // activity.
      return c.messages.empty() ? 0 : c.messages.back().timestamp_ms;
    };
    auto oldest = std::min_element(conversations_.begin(), conversations_.end(),
                                   [&](const auto& a, const auto& b) {
                                     return last_activity(a.second) < last_activity(b.second);
                                   });
    const std::string message =
        "evicting oldest conversation (limit " + std::to_string(limits_.max_conversations) + ")";
    // Logged before the erase, since the peer key is read from the entry about to go.
    TLOG(WARN, kTarget, message, {{"peer", to_hex(oldest->first)}});
    conversations_.erase(oldest);  // the session key wipes itself
  }
  Conversation& conversation = conversations_[peer];
  conversation.peer_key = peer;
  return conversation;
}

std::vector<ConversationSummary> DmManager::conversation_summaries() const {
  std::vector<ConversationSummary> out;
  out.reserve(conversations_.size());
  for (const auto& [peer, conversation] : conversations_) {
    ConversationSummary s;
    s.peer_pubkey = peer;
    s.peer_username = conversation.peer_username;
    s.unread_count = conversation.unread_count;
    if (!conversation.messages.empty()) {
      const ConversationMessage& newest = conversation.messages.back();
      s.last_activity_ms = newest.timestamp_ms;
      // The limit is in characters, because a cut by bytes could split a multi-byte one. Text of
      // exactly kPreviewMaxChars is shown whole.
      if (utf8_length(newest.content) > kPreviewMaxChars) {
        s.last_message_preview = std::string(utf8_prefix(newest.content, kPreviewCutChars)) + "...";
      } else {
        s.last_message_preview = newest.content;
      }
    }
    out.push_back(std::move(s));
  }
  // Newest activity comes first; the stable sort leaves peers with equal times in the order the
  // container gave them.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.last_activity_ms > b.last_activity_ms;
  });
  return out;
}

// A peer without a conversation is ignored, so setting a name never creates an entry or evicts
// another.
void DmManager::set_peer_username(const PublicKey& peer, std::string username) {
  if (auto it = conversations_.find(peer); it != conversations_.end()) {
    it->second.peer_username = std::move(username);
  }
}

void DmManager::mark_read(const PublicKey& peer) {
  if (auto it = conversations_.find(peer); it != conversations_.end()) it->second.unread_count = 0;
}

}  // namespace tavoku::core
