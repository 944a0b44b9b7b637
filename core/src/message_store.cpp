#include "tavoku/core/message_store.hpp"

#include <algorithm>

#include "lmdb_env.hpp"
#include "tavoku/core/codec.hpp"
#include "tavoku/core/hex.hpp"
#include "tavoku/core/log.hpp"

namespace tavoku::core {
namespace {

constexpr std::string_view kTarget = "tavoku_core::storage";

constexpr std::string_view kInsertMessage = "failed to insert message: ";
constexpr std::string_view kDeleteMessage = "failed to delete message: ";
constexpr std::string_view kClearFriends = "failed to clear friends tree: ";
constexpr std::string_view kStoreFriend = "failed to store friend: ";
constexpr std::string_view kStorePending = "failed to store pending message: ";
constexpr std::string_view kRemovePending = "failed to remove pending message: ";
constexpr std::string_view kStoreAttachment = "failed to store attachment: ";
constexpr std::string_view kDeleteAttachment = "failed to delete attachment: ";
constexpr std::string_view kReadMessage = "failed to read message from storage";
constexpr std::string_view kReadFriend = "failed to read friend from storage";
constexpr std::string_view kReadPending = "failed to read pending message from storage";
constexpr std::string_view kReadAttachment = "failed to read attachment from storage";

constexpr std::size_t kPeerLen = 32;
constexpr std::size_t kTimeOffset = kPeerLen;
constexpr std::size_t kContentIdOffset = kTimeOffset + 8;
constexpr std::size_t kMessageKeyLen = kContentIdOffset + 32;

using MessageKey = ByteArray<kMessageKeyLen>;
using AttachmentKey = ByteArray<kPeerLen + 32>;

// Big-endian time makes byte order equal time order within a conversation.
void put_be64(std::uint8_t* out, std::uint64_t value) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value & 0xff);
    value >>= 8;
  }
}

std::uint64_t get_be64(ByteView in) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i)
    value = (value << 8) | in[i];
  return value;
}

MessageKey message_key(const ByteArray<32>& peer, std::uint64_t timestamp_ms,
                       const ByteArray<32>& content_id) {
  MessageKey key{};
  std::copy(peer.begin(), peer.end(), key.begin());
  put_be64(key.data() + kTimeOffset, timestamp_ms);
  std::copy(content_id.begin(), content_id.end(), key.begin() + kContentIdOffset);
  return key;
}

AttachmentKey attachment_key(const ByteArray<32>& peer, const ByteArray<32>& content_id) {
  AttachmentKey key{};
  std::copy(peer.begin(), peer.end(), key.begin());
  std::copy(content_id.begin(), content_id.end(), key.begin() + kPeerLen);
  return key;
}

bool has_prefix(ByteView key, ByteView prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

// The smallest key above every key that starts with `peer`, or nullopt when
// the peer is all 0xff bytes and no such key exists.
std::optional<ByteArray<32>> next_prefix(ByteArray<32> peer) {
  for (std::size_t i = peer.size(); i-- > 0;) {
    if (++peer[i] != 0) return peer;
  }
  return std::nullopt;
}

std::string pending_prefix(std::string_view peer_pubkey_hex) {
  std::string prefix(peer_pubkey_hex);
  prefix += ':';
  return prefix;
}

std::string pending_key(const PendingMessage& message) {
  return pending_prefix(message.peer_pubkey_hex) + std::to_string(message.timestamp_ms) + ":" +
         message.id;
}

CoreError storage_error(std::string_view context, int rc) {
  return CoreError::storage(std::string(context) + lmdb::error_text(rc));
}

CoreError storage_error(const lmdb::Failure& failure) {
  return storage_error(failure.context, failure.rc);
}

// Encoding itself cannot fail, but text that is not valid UTF-8 would be
// written and then refused by every later read, so the record would be lost
// while the write reported success. Reading it back first turns that into
// the decoder's error now.
template <class T>
Result<Bytes> encode_checked(const T& record) {
  Bytes encoded = codec::encode(record);
  if (auto check = codec::decode<T>(encoded); !check) return fail(check.error());
  return encoded;
}

template <class T>
Result<Bytes> seal_record(const StorageKey& key, const T& record) {
  auto encoded = encode_checked(record);
  if (!encoded) return fail(encoded.error());
  return store_seal(key, *encoded);
}

template <class T>
Result<T> open_record(const StorageKey& key, ByteView sealed) {
  auto plain = store_open(key, sealed);
  if (!plain) return fail(plain.error());
  return codec::decode<T>(*plain);
}

// Deletes every entry of `dbi` whose key starts with `prefix`; returns how
// many there were.
lmdb::TxnResult<std::size_t> delete_prefixed(MDB_txn* txn, MDB_dbi dbi, ByteView prefix,
                                             std::string_view context) {
  auto cursor = lmdb::Cursor::open(txn, dbi);
  if (!cursor) return std::unexpected(lmdb::Failure{cursor.error(), context});
  std::size_t count = 0;
  MDB_val k{};
  MDB_val v{};
  int rc = cursor->seek(prefix, k, v);
  // After a delete the cursor already rests on the following entry; LMDB's
  // MDB_NEXT then returns that entry rather than skipping it.
  for (; rc == MDB_SUCCESS && has_prefix(lmdb::to_view(k), prefix);
       rc = cursor->get(k, v, MDB_NEXT)) {
    if (const int del_rc = cursor->del(); del_rc != MDB_SUCCESS) {
      return std::unexpected(lmdb::Failure{del_rc, context});
    }
    ++count;
  }
  if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) return std::unexpected(lmdb::Failure{rc, context});
  return count;
}

// Deletes one entry; returns whether it was there.
lmdb::TxnResult<bool> delete_key(MDB_txn* txn, MDB_dbi dbi, ByteView key,
                                 std::string_view context) {
  MDB_val k = lmdb::to_val(key);
  const int rc = mdb_del(txn, dbi, &k, nullptr);
  if (rc == MDB_NOTFOUND) return false;
  if (rc != MDB_SUCCESS) return std::unexpected(lmdb::Failure{rc, context});
  return true;
}

}  // namespace

struct MessageStore::Impl {
  std::shared_ptr<lmdb::Env> env;
  MDB_dbi messages = 0;
  MDB_dbi friends = 0;
  MDB_dbi pending = 0;
  MDB_dbi attachments = 0;
  StorageKey key;
};

MessageStore::MessageStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MessageStore::MessageStore(MessageStore&&) noexcept = default;
MessageStore& MessageStore::operator=(MessageStore&&) noexcept = default;
MessageStore::~MessageStore() = default;

Result<MessageStore> MessageStore::open(const std::filesystem::path& folder, StorageKey storage_key,
                                        MessageStoreOptions options) {
  auto env = lmdb::Env::open(folder, options.initial_map_bytes);
  if (!env) return fail(CoreError::storage("failed to open database: " + env.error()));

  auto impl = std::make_unique<Impl>();
  impl->env = std::move(*env);
  impl->key = std::move(storage_key);
  const struct {
    const char* name;
    std::string_view context;
    MDB_dbi* dbi;
  } trees[] = {
      {"messages", "failed to open messages tree: ", &impl->messages},
      {"friends", "failed to open friends tree: ", &impl->friends},
      {"pending_messages", "failed to open pending messages tree: ", &impl->pending},
      {"attachments", "failed to open attachments tree: ", &impl->attachments},
  };
  for (const auto& tree : trees) {
    auto dbi = impl->env->open_tree(tree.name, tree.context);
    if (!dbi) return fail(storage_error(dbi.error()));
    *tree.dbi = *dbi;
  }
  TLOG(DEBUG, kTarget, "storage opened", {{"path", folder.string()}});
  return MessageStore(std::move(impl));
}

Result<void> MessageStore::store_message(const ByteArray<32>& peer,
                                         const StoredMessageRecord& record) {
  auto sealed = seal_record(impl_->key, record);
  if (!sealed) return fail(sealed.error());
  const MessageKey key = message_key(peer, record.timestamp_ms, record.content_id);

  auto written = impl_->env->write(kInsertMessage, [&](MDB_txn* txn) -> lmdb::TxnResult<void> {
    MDB_val k = lmdb::to_val(key);
    MDB_val v = lmdb::to_val(*sealed);
    if (const int rc = mdb_put(txn, impl_->messages, &k, &v, 0); rc != MDB_SUCCESS) {
      return std::unexpected(lmdb::Failure{rc, kInsertMessage});
    }
    return {};
  });
  if (!written) return fail(storage_error(written.error()));
  TLOG(DEBUG, kTarget, "message stored (encrypted)",
       {{"conversation", to_hex(peer)}, {"content_id", to_hex(record.content_id)}});
  return {};
}

Result<std::vector<StoredMessageRecord>> MessageStore::load_messages(const ByteArray<32>& peer,
                                                                     std::size_t limit) const {
  std::vector<StoredMessageRecord> newest_first;
  if (limit == 0) return newest_first;

  auto txn = impl_->env->begin_read();
  if (!txn) {
    TLOG(WARN, kTarget, kReadMessage, {{"error", lmdb::error_text(txn.error())}});
    return fail(storage_error(std::string(kReadMessage) + ": ", txn.error()));
  }
  auto cursor = lmdb::Cursor::open(txn->get(), impl_->messages);
  if (!cursor) {
    TLOG(WARN, kTarget, kReadMessage, {{"error", lmdb::error_text(cursor.error())}});
    return fail(storage_error(std::string(kReadMessage) + ": ", cursor.error()));
  }

  // Walk backwards from the last key of the conversation: the first key
  // past the prefix, one step back (or the tree's last key when nothing
  // follows the conversation).
  MDB_val k{};
  MDB_val v{};
  int rc = MDB_NOTFOUND;
  if (const auto upper = next_prefix(peer)) {
    rc = cursor->seek(*upper, k, v);
    if (rc == MDB_SUCCESS) {
      rc = cursor->get(k, v, MDB_PREV);
    } else if (rc == MDB_NOTFOUND) {
      rc = cursor->get(k, v, MDB_LAST);
    }
  } else {
    rc = cursor->get(k, v, MDB_LAST);
  }

  // Damaged entries use up the limit too, so one bad record costs one slot
  // instead of pulling older history into view.
  for (std::size_t taken = 0; taken < limit && rc == MDB_SUCCESS;
       ++taken, rc = cursor->get(k, v, MDB_PREV)) {
    if (!has_prefix(lmdb::to_view(k), peer)) break;
    auto plain = store_open(impl_->key, lmdb::to_view(v));
    if (!plain) {
      TLOG(WARN, kTarget, "failed to decrypt stored message");
      continue;
    }
    auto record = codec::decode<StoredMessageRecord>(*plain);
    if (!record) {
      TLOG(WARN, kTarget, "failed to deserialize stored message");
      continue;
    }
    newest_first.push_back(std::move(*record));
  }
  if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) {
    // LMDB cannot step past a failed read, so the walk ends here with what
    // it has.
    TLOG(WARN, kTarget, kReadMessage, {{"error", lmdb::error_text(rc)}});
  }
  std::reverse(newest_first.begin(), newest_first.end());
  return newest_first;
}

Result<bool> MessageStore::delete_message(const ByteArray<32>& peer,
                                          const std::optional<ByteArray<32>>& content_id,
                                          std::optional<std::uint64_t> timestamp_ms) {
  if (!content_id && !timestamp_ms) return false;

  // Every entry we write carries its record's content id and time in its
  // key, so the key decides which entries are worth opening: a content id
  // is compared against the key's last 32 bytes, and a timestamp alone
  // starts the scan at that time. The opened record still has the final say.
  Bytes start(peer.begin(), peer.end());
  if (!content_id) {
    start.resize(kContentIdOffset);
    put_be64(start.data() + kTimeOffset, *timestamp_ms);
  }

  std::optional<ByteArray<32>> deleted;
  auto scanned = impl_->env->write(kDeleteMessage, [&](MDB_txn* txn) -> lmdb::TxnResult<bool> {
    deleted.reset();
    auto cursor = lmdb::Cursor::open(txn, impl_->messages);
    if (!cursor) return std::unexpected(lmdb::Failure{cursor.error(), kDeleteMessage});
    MDB_val k{};
    MDB_val v{};
    int rc = cursor->seek(start, k, v);
    for (; rc == MDB_SUCCESS; rc = cursor->get(k, v, MDB_NEXT)) {
      const ByteView key = lmdb::to_view(k);
      if (!has_prefix(key, peer)) break;
      if (key.size() != kMessageKeyLen) continue;
      if (content_id) {
        if (!std::equal(content_id->begin(), content_id->end(), key.begin() + kContentIdOffset)) {
          continue;
        }
      } else if (get_be64(key.subspan(kTimeOffset, 8)) != *timestamp_ms) {
        break;
      }
      // Entries that cannot be opened are passed over; they may be from
      // another storage key and are not ours to judge here.
      auto record = open_record<StoredMessageRecord>(impl_->key, lmdb::to_view(v));
      if (!record) continue;
      const bool match =
          content_id ? record->content_id == *content_id : record->timestamp_ms == *timestamp_ms;
      if (!match) continue;
      if (const int del_rc = cursor->del(); del_rc != MDB_SUCCESS) {
        return std::unexpected(lmdb::Failure{del_rc, kDeleteMessage});
      }
      // The file goes with its message, or neither goes.
      const auto file = delete_key(txn, impl_->attachments,
                                   attachment_key(peer, record->content_id), kDeleteAttachment);
      if (!file) return std::unexpected(file.error());
      deleted = record->content_id;
      return true;
    }
    if (rc != MDB_NOTFOUND) {
      TLOG(WARN, kTarget, "failed to read message during delete scan",
           {{"error", lmdb::error_text(rc)}});
    }
    return false;
  });
  if (!scanned) return fail(storage_error(scanned.error()));
  if (deleted) {
    TLOG(DEBUG, kTarget, "message deleted",
         {{"conversation", to_hex(peer)}, {"content_id", to_hex(*deleted)}});
  }
  return *scanned;
}

Result<std::size_t> MessageStore::delete_conversation(const ByteArray<32>& peer) {
  // One transaction: the conversation and its files are gone entirely or
  // not at all.
  auto removed =
      impl_->env->write(kDeleteMessage, [&](MDB_txn* txn) -> lmdb::TxnResult<std::size_t> {
        auto messages = delete_prefixed(txn, impl_->messages, peer, kDeleteMessage);
        if (!messages) return messages;
        auto files = delete_prefixed(txn, impl_->attachments, peer, kDeleteAttachment);
        if (!files) return files;
        return messages;
      });
  if (!removed) return fail(storage_error(removed.error()));
  TLOG(DEBUG, kTarget, "conversation messages deleted",
       {{"conversation", to_hex(peer)}, {"deleted", *removed}});
  return *removed;
}

Result<void> MessageStore::store_attachment(const ByteArray<32>& peer,
                                            const ByteArray<32>& content_id,
                                            const FileAttachment& attachment) {
  auto sealed = seal_record(impl_->key, attachment);
  if (!sealed) return fail(sealed.error());
  const AttachmentKey key = attachment_key(peer, content_id);

  auto written = impl_->env->write(kStoreAttachment, [&](MDB_txn* txn) -> lmdb::TxnResult<void> {
    MDB_val k = lmdb::to_val(key);
    MDB_val v = lmdb::to_val(*sealed);
    if (const int rc = mdb_put(txn, impl_->attachments, &k, &v, 0); rc != MDB_SUCCESS) {
      return std::unexpected(lmdb::Failure{rc, kStoreAttachment});
    }
    return {};
  });
  if (!written) return fail(storage_error(written.error()));
  TLOG(DEBUG, kTarget, "attachment stored (encrypted)",
       {{"conversation", to_hex(peer)}, {"content_id", to_hex(content_id)}});
  return {};
}

Result<std::optional<FileAttachment>> MessageStore::load_attachment(
    const ByteArray<32>& peer, const ByteArray<32>& content_id) const {
  const AttachmentKey key = attachment_key(peer, content_id);
  auto txn = impl_->env->begin_read();
  if (!txn) {
    TLOG(WARN, kTarget, kReadAttachment, {{"error", lmdb::error_text(txn.error())}});
    return fail(storage_error(std::string(kReadAttachment) + ": ", txn.error()));
  }
  MDB_val k = lmdb::to_val(key);
  MDB_val v{};
  const int rc = mdb_get(txn->get(), impl_->attachments, &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<FileAttachment>{};
  if (rc != MDB_SUCCESS) {
    TLOG(WARN, kTarget, kReadAttachment, {{"error", lmdb::error_text(rc)}});
    return fail(storage_error(std::string(kReadAttachment) + ": ", rc));
  }
  auto attachment = open_record<FileAttachment>(impl_->key, lmdb::to_view(v));
  if (!attachment) {
    TLOG(WARN, kTarget, "skipping stored attachment that cannot be read",
         {{"conversation", to_hex(peer)},
          {"content_id", to_hex(content_id)},
          {"error", attachment.error().to_string()}});
    return std::optional<FileAttachment>{};
  }
  return std::optional<FileAttachment>{std::move(*attachment)};
}

Result<void> MessageStore::cache_friends(std::span<const CachedFriend> friends) {
  std::vector<Bytes> values;
  values.reserve(friends.size());
  for (const auto& entry : friends) {
    auto encoded = encode_checked(entry);
    if (!encoded) return fail(encoded.error());
    values.push_back(std::move(*encoded));
  }

  // Clearing and refilling in one transaction leaves the previous list in
  // place when any insert fails, instead of a cleared or half-filled cache.
  auto written = impl_->env->write(kStoreFriend, [&](MDB_txn* txn) -> lmdb::TxnResult<void> {
    if (const int rc = mdb_drop(txn, impl_->friends, 0); rc != MDB_SUCCESS) {
      return std::unexpected(lmdb::Failure{rc, kClearFriends});
    }
    for (std::size_t i = 0; i < friends.size(); ++i) {
      MDB_val k = lmdb::to_val(as_bytes(friends[i].username));
      MDB_val v = lmdb::to_val(values[i]);
      if (const int rc = mdb_put(txn, impl_->friends, &k, &v, 0); rc != MDB_SUCCESS) {
        return std::unexpected(lmdb::Failure{rc, kStoreFriend});
      }
    }
    return {};
  });
  if (!written) return fail(storage_error(written.error()));
  TLOG(DEBUG, kTarget, "friends cached", {{"count", friends.size()}});
  return {};
}

Result<std::vector<CachedFriend>> MessageStore::load_cached_friends() const {
  auto txn = impl_->env->begin_read();
  if (!txn) {
    TLOG(WARN, kTarget, kReadFriend, {{"error", lmdb::error_text(txn.error())}});
    return fail(storage_error(std::string(kReadFriend) + ": ", txn.error()));
  }
  auto cursor = lmdb::Cursor::open(txn->get(), impl_->friends);
  if (!cursor) {
    TLOG(WARN, kTarget, kReadFriend, {{"error", lmdb::error_text(cursor.error())}});
    return fail(storage_error(std::string(kReadFriend) + ": ", cursor.error()));
  }
  std::vector<CachedFriend> out;
  MDB_val k{};
  MDB_val v{};
  int rc = cursor->get(k, v, MDB_FIRST);
  for (; rc == MDB_SUCCESS; rc = cursor->get(k, v, MDB_NEXT)) {
    auto entry = codec::decode<CachedFriend>(lmdb::to_view(v));
    if (!entry) {
      TLOG(WARN, kTarget, "failed to deserialize cached friend",
           {{"error", entry.error().to_string()}});
      continue;
    }
    out.push_back(std::move(*entry));
  }
  if (rc != MDB_NOTFOUND) TLOG(WARN, kTarget, kReadFriend, {{"error", lmdb::error_text(rc)}});
  TLOG(DEBUG, kTarget, "friends loaded from cache", {{"count", out.size()}});
  return out;
}

Result<void> MessageStore::store_pending(const PendingMessage& message) {
  // Queued messages are the user's plaintext as much as the history is, so
  // they are sealed the same way; only the key stays readable for the
  // per-peer prefix scans.
  auto sealed = seal_record(impl_->key, message);
  if (!sealed) return fail(sealed.error());
  const std::string key = pending_key(message);

  auto written = impl_->env->write(kStorePending, [&](MDB_txn* txn) -> lmdb::TxnResult<void> {
    MDB_val k = lmdb::to_val(as_bytes(key));
    MDB_val v = lmdb::to_val(*sealed);
    if (const int rc = mdb_put(txn, impl_->pending, &k, &v, 0); rc != MDB_SUCCESS) {
      return std::unexpected(lmdb::Failure{rc, kStorePending});
    }
    return {};
  });
  if (!written) return fail(storage_error(written.error()));
  return {};
}

Result<std::vector<PendingMessage>> MessageStore::load_pending(
    std::string_view peer_pubkey_hex) const {
  const std::string prefix = pending_prefix(peer_pubkey_hex);
  auto txn = impl_->env->begin_read();
  if (!txn) return fail(storage_error(std::string(kReadPending) + ": ", txn.error()));
  auto cursor = lmdb::Cursor::open(txn->get(), impl_->pending);
  if (!cursor) return fail(storage_error(std::string(kReadPending) + ": ", cursor.error()));

  std::vector<PendingMessage> out;
  MDB_val k{};
  MDB_val v{};
  int rc = cursor->seek(as_bytes(prefix), k, v);
  for (; rc == MDB_SUCCESS && has_prefix(lmdb::to_view(k), as_bytes(prefix));
       rc = cursor->get(k, v, MDB_NEXT)) {
    auto message = open_record<PendingMessage>(impl_->key, lmdb::to_view(v));
    if (!message) {
      // Left where it is: it may be sealed under another storage key, and a
      // later run with that key can still send it.
      TLOG(WARN, kTarget, "skipping pending message that cannot be read",
           {{"key", as_text(lmdb::to_view(k))}, {"error", message.error().to_string()}});
      continue;
    }
    out.push_back(std::move(*message));
  }
  // A queue read only in part would be flushed and removed in full by the
  // caller, so a failed read fails the whole call.
  if (rc != MDB_SUCCESS && rc != MDB_NOTFOUND) {
    return fail(storage_error(std::string(kReadPending) + ": ", rc));
  }
  // Keys order times as decimal text ("100" before "99"), hence the sort.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.timestamp_ms < b.timestamp_ms; });
  return out;
}

Result<void> MessageStore::remove_pending(std::string_view peer_pubkey_hex) {
  const std::string prefix = pending_prefix(peer_pubkey_hex);
  auto removed = impl_->env->write(kRemovePending, [&](MDB_txn* txn) {
    return delete_prefixed(txn, impl_->pending, as_bytes(prefix), kRemovePending);
  });
  if (!removed) return fail(storage_error(removed.error()));
  return {};
}

Result<bool> MessageStore::remove_pending_entry(const PendingMessage& message) {
  const std::string key = pending_key(message);
  auto removed = impl_->env->write(kRemovePending, [&](MDB_txn* txn) {
    return delete_key(txn, impl_->pending, as_bytes(key), kRemovePending);
  });
  if (!removed) return fail(storage_error(removed.error()));
  return *removed;
}

std::uint64_t MessageStore::map_size_bytes() const {
  return impl_->env->map_size();
}

}  // namespace tavoku::core
