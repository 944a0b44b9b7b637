#pragma once

// The local store of what must survive a restart: every conversation's
// history (sealed under the storage key), the last known friend list and the
// outgoing messages still waiting for a session (also sealed), and the files
// that came with messages (sealed too).
//
// One database folder holds four trees:
//   "messages"          peer key (32) || timestamp_ms big-endian (8) || content id (32)
//                       -> store-sealed StoredMessageRecord
//   "friends"           username bytes -> CachedFriend, not sealed
//   "pending_messages"  "<peer hex>:<timestamp_ms decimal>:<id>" -> store-sealed PendingMessage
//   "attachments"       peer key (32) || content id (32) -> store-sealed FileAttachment
//
// Every call is safe from several threads at once; reads run side by side
// and never wait for a write's disk flush. A write is on disk when its call
// returns. Stores opened on the same folder within one process share one
// open database.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tavoku/core/bytes.hpp"
#include "tavoku/core/error.hpp"
#include "tavoku/core/session_crypto.hpp"
#include "tavoku/core/wire.hpp"

namespace tavoku::core {

// One message of a conversation as kept on disk.
struct StoredMessageRecord {
  ByteArray<32> content_id{};
  std::string content;
  std::uint64_t timestamp_ms = 0;
  ByteArray<32> sender_pubkey{};
  bool is_outgoing = false;
  // The content id carried inside a received DirectMessage, when it had one.
  std::optional<ByteArray<32>> sender_content_id;

  static constexpr auto fields() {
    return std::tuple{&StoredMessageRecord::content_id,   &StoredMessageRecord::content,
                      &StoredMessageRecord::timestamp_ms, &StoredMessageRecord::sender_pubkey,
                      &StoredMessageRecord::is_outgoing,  &StoredMessageRecord::sender_content_id};
  }
  friend bool operator==(const StoredMessageRecord&, const StoredMessageRecord&) = default;
};

// One entry of the friend list as the registry last gave it.
struct CachedFriend {
  std::string username;
  std::string pubkey;
  std::optional<std::string> peer_id;
  std::optional<std::string> avatar;
  std::optional<std::string> banner;
  std::optional<std::string> color;
  std::optional<std::string> bio;
  std::optional<std::int64_t> added_at;

  static constexpr auto fields() {
    return std::tuple{&CachedFriend::username, &CachedFriend::pubkey,  &CachedFriend::peer_id,
                      &CachedFriend::avatar,   &CachedFriend::banner,  &CachedFriend::color,
                      &CachedFriend::bio,      &CachedFriend::added_at};
  }
  friend bool operator==(const CachedFriend&, const CachedFriend&) = default;
};

// An outgoing message (or deletion) queued until the peer has a session.
struct PendingMessage {
  std::string peer_pubkey_hex;  // as the page supplied it; not normalised
  std::string content;
  std::uint64_t timestamp_ms = 0;
  std::string id;

  static constexpr auto fields() {
    return std::tuple{&PendingMessage::peer_pubkey_hex, &PendingMessage::content,
                      &PendingMessage::timestamp_ms, &PendingMessage::id};
  }
  friend bool operator==(const PendingMessage&, const PendingMessage&) = default;
};

struct MessageStoreOptions {
  // Address space reserved when the database is opened. It is only a
  // starting point: a write that finds it full grows it and goes on.
  std::uint64_t initial_map_bytes = std::uint64_t{64} << 20;
};

class MessageStore {
 public:
  // Opens the database in `folder`, creating the folder and any tree that is
  // absent (so a database from before a tree existed gains it). Fails with Storage "failed to open
  // database: ..." or "failed to open <tree> tree: ...".
  static Result<MessageStore> open(const std::filesystem::path& folder, StorageKey storage_key,
                                   MessageStoreOptions options = {});

  MessageStore(MessageStore&&) noexcept;
  MessageStore& operator=(MessageStore&&) noexcept;
  ~MessageStore();

  // Seals and stores the record under (peer, its timestamp, its content id),
  // replacing what was there. Text that could never be read back fails with
  // Serialization before anything is written.
  Result<void> store_message(const ByteArray<32>& peer, const StoredMessageRecord& record);

  // The newest `limit` entries of the conversation, oldest first. Entries
  // that cannot be opened or decoded are logged and left out but still use
  // up the limit.
  Result<std::vector<StoredMessageRecord>> load_messages(const ByteArray<32>& peer,
                                                         std::size_t limit) const;

  // Removes the first entry (oldest key first) whose content id matches, or,
  // when no content id is given, whose timestamp matches, together with the
  // attachment stored under its content id. Returns whether a message was
  // removed; with neither given nothing matches.
  Result<bool> delete_message(const ByteArray<32>& peer,
                              const std::optional<ByteArray<32>>& content_id,
                              std::optional<std::uint64_t> timestamp_ms);

  // Removes every message and every attachment of the conversation; returns
  // how many messages there were.
  Result<std::size_t> delete_conversation(const ByteArray<32>& peer);

  // Seals and stores the file of the peer's message `content_id`, replacing
  // what was there. Text that could never be read back fails with
  // Serialization before anything is written.
  Result<void> store_attachment(const ByteArray<32>& peer, const ByteArray<32>& content_id,
                                const FileAttachment& attachment);

  // The file stored under (peer, content_id); nullopt when there is none,
  // and also, with a warning logged, when the entry cannot be opened or
  // decoded.
  Result<std::optional<FileAttachment>> load_attachment(const ByteArray<32>& peer,
                                                        const ByteArray<32>& content_id) const;

  // Replaces the whole friend list; a later friend with the same username
  // wins. On failure the previous list stays as it was.
  Result<void> cache_friends(std::span<const CachedFriend> friends);

  // The cached friends in username byte order; unreadable entries are logged
  // and left out.
  Result<std::vector<CachedFriend>> load_cached_friends() const;

  Result<void> store_pending(const PendingMessage& message);

  // The peer's queued messages sorted by timestamp (stable: equal times keep
  // key order). Entries that cannot be opened or decoded (for instance ones
  // sealed under another storage key) are logged, left out and left in place.
  Result<std::vector<PendingMessage>> load_pending(std::string_view peer_pubkey_hex) const;

  // Removes every queued message of the peer, readable or not.
  Result<void> remove_pending(std::string_view peer_pubkey_hex);

  // Removes the one queued entry stored for `message` (its peer, timestamp
  // and id make the key); returns whether it was there.
  Result<bool> remove_pending_entry(const PendingMessage& message);

  // The address space currently reserved for the database.
  std::uint64_t map_size_bytes() const;

 private:
  struct Impl;
  explicit MessageStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavoku::core
