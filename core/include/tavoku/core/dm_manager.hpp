#pragma once

// The in-memory heart of direct messaging: one conversation per peer with
// its session key and history, the key exchange that fills the session
// keys, and the sealing and opening of messages. Not thread-safe: callers
// hold the lock that guards it.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tavoku/core/clock.hpp"
#include "tavoku/core/error.hpp"
#include "tavoku/core/identity.hpp"
#include "tavoku/core/key_hash.hpp"
#include "tavoku/core/session_crypto.hpp"
#include "tavoku/core/wire.hpp"

namespace tavoku::core {

inline constexpr std::size_t kMaxContentBytes = 8192;
inline constexpr std::uint64_t kMaxAttachmentBytes = 52428800;
inline constexpr std::size_t kMaxFilenameBytes = 255;
inline constexpr std::uint64_t kKeyExchangeClockWindowMs = 60000;
inline constexpr std::uint64_t kPendingExchangeTimeoutMs = 30000;
inline constexpr std::uint64_t kMessageClockWindowMs = 300000;
inline constexpr std::size_t kPreviewMaxChars = 100;
inline constexpr std::size_t kPreviewCutChars = 97;

// The manager's bounds. The program runs with these values; tests may use
// smaller ones to reach the eviction paths.
struct DmLimits {
  std::size_t max_conversations = 1000000;
  std::size_t max_pending_exchanges = 10000;
  std::size_t max_history = 10000000;
  std::size_t max_seen_ids = 1000000;
};

struct ConversationMessage {
  std::string content;
  std::optional<FileAttachment> attachment;
  ContentId content_id{};
  std::uint64_t timestamp_ms = 0;  // sender's time, or ours when theirs was off
  PublicKey sender_pubkey{};
  bool is_outgoing = false;
  std::optional<ContentId> sender_content_id;  // as carried inside a received message

  friend bool operator==(const ConversationMessage&, const ConversationMessage&) = default;
};

struct Conversation {
  std::deque<ConversationMessage> messages;  // oldest first
  std::optional<std::string> peer_username;
  PublicKey peer_key{};
  std::uint64_t unread_count = 0;
  std::uint64_t last_key_exchange_ms = 0;  // replay guard for inits
  std::optional<SessionKey> session_key;
};

struct ConversationSummary {
  PublicKey peer_pubkey{};
  std::optional<std::string> peer_username;
  std::optional<std::string> last_message_preview;
  std::uint64_t last_activity_ms = 0;
  std::uint64_t unread_count = 0;

  friend bool operator==(const ConversationSummary&, const ConversationSummary&) = default;
};

// A recorded outgoing message and the encoded envelope that carries it; the
// caller sends exactly these bytes, so the receiver computes the same id.
struct SentMessage {
  ContentId content_id{};
  Bytes envelope;
};

// The exact 119 bytes each side of a key exchange signs.
using Transcript = ByteArray<119>;
Transcript init_transcript(const KeyExchangeInit& init);
Transcript response_transcript(const KeyExchangeResponse& response);

class DmManager {
 public:
  explicit DmManager(std::shared_ptr<const Identity> identity,
                     std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>(),
                     DmLimits limits = {});

  const Identity& identity() const { return *identity_; }

  // --- key exchange ---

  // Starts an exchange with the peer: a new pending ephemeral secret
  // (replacing any older one) and a signed init to send. Cannot fail.
  KeyExchangeInit initiate_key_exchange(const PublicKey& peer);
  // Answers a peer's init, establishing our session at once.
  Result<KeyExchangeResponse> handle_key_exchange_init(const KeyExchangeInit& init);
  // Completes our own exchange from the peer's response.
  Result<void> handle_key_exchange_response(const KeyExchangeResponse& response);

  // Pure checks of a record's ephemeral key, identity and signature.
  static Result<void> verify_init(const KeyExchangeInit& init);
  static Result<void> verify_response(const KeyExchangeResponse& response);

  bool has_pending_exchange(const PublicKey& peer) const { return pending_.contains(peer); }
  std::size_t pending_exchange_count() const { return pending_.size(); }

  // --- messages ---

  // The checks of a text that need no session, in the order send_message
  // makes them: empty content without an attachment fails with Messaging
  // "message content cannot be empty", content over kMaxContentBytes with
  // MessageTooLarge, content that is not valid UTF-8 with Messaging
  // "message content is not valid UTF-8".
  static Result<void> check_text(std::string_view content, bool has_attachment);

  // A sealed, signed text for the peer; the history is not touched. Empty
  // content fails with Messaging "message content is empty"; otherwise the
  // checks are those of send_message.
  Result<Bytes> encrypt_message(const PublicKey& peer, std::string_view content);
  // As encrypt_message, optionally with a file; content may then be empty.
  Result<Bytes> encrypt_message_with_attachment(const PublicKey& peer, std::string_view content,
                                                const std::optional<FileAttachment>& attachment);
  // Seals like encrypt_message_with_attachment and records the message as
  // sent in the conversation, with the time the message carries. Checks
  // check_text, then the attachment (its size, its filename, and its text
  // fields, which must be valid UTF-8: Messaging "attachment text is not
  // valid UTF-8"), then the ban list and the session; a refused message
  // records nothing.
  Result<SentMessage> send_message(const PublicKey& peer, std::string_view content,
                                   const std::optional<FileAttachment>& attachment);
  // Authenticates, de-duplicates, decrypts and records a peer's message. A
  // refused message leaves the manager unchanged.
  Result<ConversationMessage> receive_message(const SignedEnvelope& envelope);

  // --- conversations ---

  const Conversation* get_conversation(const PublicKey& peer) const;
  // Creates the conversation if needed, evicting the least recently active
  // one when the limit is reached.
  Conversation& get_or_create_conversation(const PublicKey& peer);
  // Newest activity first; ties keep the map's order.
  std::vector<ConversationSummary> conversation_summaries() const;
  // Both do nothing when there is no conversation with the peer.
  void set_peer_username(const PublicKey& peer, std::string username);
  void mark_read(const PublicKey& peer);
  std::size_t conversation_count() const { return conversations_.size(); }

  // Peers on the ban list are refused by every operation. Nothing in the
  // program bans a peer yet.
  void ban(const PublicKey& peer) { banned_.insert(peer); }
  bool is_banned(const PublicKey& peer) const { return banned_.contains(peer); }

 private:
  struct PendingExchange {
    SecretBytes<32> secret;
    std::uint64_t created_ms = 0;
  };

  std::uint64_t now() const { return clock_->now_ms(); }
  // Shared checks of encrypt_message_with_attachment and send_message:
  // check_text, the attachment, the ban list, the session. The former makes
  // its own empty-content check first, with its own text.
  Result<const SessionKey*> check_outgoing(const PublicKey& peer, std::string_view content,
                                           const std::optional<FileAttachment>& attachment) const;
  Result<EncryptedDm> seal_direct_message(const SessionKey& key, std::string_view content,
                                          std::uint64_t timestamp_ms,
                                          const std::optional<FileAttachment>& attachment) const;
  void append(Conversation& conversation, ConversationMessage message);
  void remember_seen(const ContentId& id);

  std::shared_ptr<const Identity> identity_;
  std::shared_ptr<const Clock> clock_;
  DmLimits limits_;
  std::unordered_map<PublicKey, Conversation, KeyHash> conversations_;
  std::unordered_map<PublicKey, PendingExchange, KeyHash> pending_;
  std::unordered_set<PublicKey, KeyHash> banned_;
  std::unordered_set<ContentId, KeyHash> seen_;
  std::deque<ContentId> seen_order_;
};

}  // namespace tavoku::core
