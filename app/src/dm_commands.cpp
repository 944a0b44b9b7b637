// The page's direct-message commands: sending texts and files, deleting,
// asking for history, and reading conversations back from memory and from
// the store. Texts and deletions that cannot go out now wait in the store's
// pending tree until the next session with the peer.

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "messaging.hpp"
#include "tavoku/core/base64.hpp"
#include "tavoku/core/blake3.hpp"
#include "tavoku/core/hex.hpp"
#include "tavoku/core/log.hpp"
#include "tavoku/node/protocols.hpp"

namespace tavoku::app {
namespace {

namespace asio = boost::asio;
using messaging::kTarget;

constexpr std::size_t kDuplicateWindow = 100;
constexpr std::size_t kDefaultLoadLimit = 100;
constexpr std::uint32_t kDefaultHistoryLimit = 500;
// Room for an envelope's own fields around a file message's texts.
constexpr std::size_t kEnvelopeFraming = 1024;

using ManagerPtr = std::shared_ptr<core::DmManager>;

const std::string& text_arg(const Json& args, const char* name) {
  return args.at(name).get_ref<const std::string&>();
}

std::optional<std::uint64_t> optional_number(const Json& args, const char* name) {
  if (!args.contains(name) || !args[name].is_number_unsigned()) return std::nullopt;
  return args[name].get<std::uint64_t>();
}

// Whether a text with this key is already among the conversation's newest
// stored messages.
bool stored_recently(const core::MessageStore& store, const core::PublicKey& peer,
                     const std::string& key) {
  auto recent = store.load_messages(peer, kDuplicateWindow);
  if (!recent) return false;
  for (const auto& stored : *recent) {
    if (messaging::duplicate_key(stored.content, stored.timestamp_ms, stored.is_outgoing) == key) {
      return true;
    }
  }
  return false;
}

// Records a message as sent and returns the envelope carrying it; nothing
// when there is no manager or it refuses (no session, most often).
std::optional<core::SentMessage> record_sent(
    AppState& state, const core::PublicKey& peer, const std::string& content,
    const std::optional<core::FileAttachment>& attachment) {
  return state.dm_manager.write([&](const ManagerPtr& manager) -> std::optional<core::SentMessage> {
    if (!manager) return std::nullopt;
    auto result = manager->send_message(peer, content, attachment);
    if (!result) {
      if (attachment) {
        TLOG(WARN, kTarget, "failed to create message with attachment",
             {{"error", result.error().to_string()}});
      }
      return std::nullopt;
    }
    return std::move(*result);
  });
}

// Stores a sent text unless the same text went out in the same second.
void persist_sent_text(AppState& state, const core::PublicKey& peer, const core::Identity& identity,
                       const core::ContentId& content_id, const std::string& content,
                       std::uint64_t now) {
  auto store = state.storage.get();
  if (!store) return;
  if (stored_recently(*store, peer, messaging::duplicate_key(content, now, true))) return;
  core::StoredMessageRecord record;
  record.content_id = content_id;
  record.content = content;
  record.timestamp_ms = now;
  record.sender_pubkey = identity.public_key();
  record.is_outgoing = true;
  if (auto stored = store->store_message(peer, record); !stored) {
    TLOG(WARN, kTarget, "failed to persist outgoing message",
         {{"error", stored.error().to_string()}});
  }
}

// The page's own id for a message it shows before the back end answers.
constexpr std::size_t kMaxClientIdBytes = 128;

// Tells the page, under its own id for the message, what became of a send:
// the content id the stored copy and the peer know it by (none without an
// envelope), and the id of the text's queue entry: the one it waits under
// now, or the one it would get if the send failed after this answer and
// went back to the queue, so a later delivery from the queue still finds
// the page's message. Keys in ascending order.
void announce_sent(CommandContext& ctx, const std::string& client_id, const std::string& peer_hex,
                   const std::optional<core::ContentId>& content_id,
                   const std::optional<std::string>& local_id, bool queued,
                   std::uint64_t timestamp_ms) {
  Json payload = Json::object();
  payload["client_id"] = client_id;
  payload["content_id"] = content_id ? Json(core::to_hex(*content_id)) : Json(nullptr);
  payload["local_id"] = messaging::nullable(local_id);
  payload["peer_pubkey"] = peer_hex;
  payload["queued"] = queued;
  payload["timestamp_ms"] = timestamp_ms;
  messaging::emit_quietly(ctx.events, "message-sent", payload);
}

asio::awaitable<CommandResult> send_dm(CommandContext& ctx, Json args) {
  AppState& state = ctx.state;
  const std::string& peer_hex = text_arg(args, "peerPubkeyHex");
  const std::string& content = text_arg(args, "content");
  auto peer_key = messaging::decode_peer(peer_hex);
  if (!peer_key) co_return command_error(peer_key.error());
  auto identity = state.identity.get();
  if (!identity) co_return command_error("no identity");
  // A text no peer would accept is refused here rather than queued.
  if (auto fits = core::DmManager::check_text(content, false); !fits) {
    co_return command_error(fits.error().to_string());
  }
  const auto client_id = messaging::optional_text(args, "clientId");
  const std::uint64_t now = messaging::unique_now_ms();
  const core::PendingMessage pending = messaging::queued_text(peer_hex, content, now);
  // With an id of the page's, its delivery waits until the page has heard
  // of the send.
  std::optional<messaging::DeliveryHold> hold;
  if (client_id) hold.emplace(state);

  // A failure (no session, most often) means no envelope: the text waits.
  auto sent = record_sent(state, *peer_key, content, std::nullopt);
  std::optional<core::ContentId> content_id;
  // The envelope goes to the node before the text is written to disk, so
  // the disk's flush overlaps the trip to the peer.
  bool handed_over = false;
  if (sent) {
    content_id = sent->content_id;
    auto peer = messaging::connected_peer(state, peer_hex);
    auto sender = messaging::node_sender(state);
    if (peer && sender) {
      TrackedSend tracked;
      tracked.peer_pubkey = core::to_hex(*peer_key);
      tracked.content_id = content_id;
      tracked.requeue = pending;
      if (hold) tracked.hold = hold->id();
      auto sending = messaging::send_waiting(state, *sender, *peer, std::move(sent->envelope),
                                             std::move(tracked));
      handed_over = co_await std::move(sending);
    }
    persist_sent_text(state, *peer_key, *identity, *content_id, content, now);
    if (handed_over) {
      TLOG(INFO, kTarget, "message sent",
           {{"peer", peer_hex}, {"content_id", core::to_hex(*content_id)}});
      if (client_id) {
        announce_sent(ctx, *client_id, peer_hex, content_id, pending.id, false, now);
        hold->release(ctx.events);
      }
      co_return Json("message sent");
    }
  }
  TLOG(INFO, kTarget, "no session or peer offline, storing as pending message",
       {{"peer", peer_hex}});
  if (auto store = state.storage.get()) {
    if (auto queued = store->store_pending(pending); !queued) {
      TLOG(WARN, kTarget, "failed to store pending message",
           {{"error", queued.error().to_string()}});
    }
  }
  // Without a session no envelope was made, so there is no content id yet;
  // the text is still what the user said and stays in their history under
  // an id of the queue entry's until its delivery stores it under the id
  // the friend got.
  if (!content_id) {
    const auto provisional = core::blake3::hash(core::as_bytes("queued:" + pending.id));
    persist_sent_text(state, *peer_key, *identity, provisional, content, now);
  }
  if (client_id) announce_sent(ctx, *client_id, peer_hex, content_id, pending.id, true, now);
  co_return Json("message queued (peer offline)");
}

// Decoding, hashing and sealing a file of up to 50 MiB holds a thread for
// a while: the whole command runs on the worker pool.
asio::awaitable<CommandResult> send_dm_with_file(CommandContext& ctx, Json args) {
  co_await asio::post(ctx.runtime.worker(), asio::use_awaitable);
  AppState& state = ctx.state;
  const std::string& peer_hex = text_arg(args, "peerPubkeyHex");
  auto peer_key = messaging::decode_peer(peer_hex);
  if (!peer_key) co_return command_error(peer_key.error());
  const std::string& content = text_arg(args, "content");
  const std::string& data = text_arg(args, "fileDataBase64");
  auto decoded = core::base64_decode(data);
  if (!decoded) {
    co_return command_error(
        "invalid base64: expected standard base64 with padding (A-Z, a-z, 0-9, '+', '/')");
  }
  const std::string& filename = text_arg(args, "filename");
  const std::string& mime_type = text_arg(args, "mimeType");
  // Beyond the size itself, the texts around the file must leave the
  // message within what a peer's node accepts.
  const std::size_t message_size =
      data.size() + content.size() + filename.size() + mime_type.size() + kEnvelopeFraming;
  if (decoded->size() > core::kMaxAttachmentBytes || message_size > node::kMaxMessageBytes) {
    co_return command_error("file too large (max 50MB)");
  }
  core::FileAttachment attachment;
  attachment.filename = filename;
  attachment.mime_type = mime_type;
  attachment.size = decoded->size();
  attachment.data = data;
  attachment.hash = core::blake3::hash(*decoded);
  decoded.reset();

  const auto client_id = messaging::optional_text(args, "clientId");
  std::optional<messaging::DeliveryHold> hold;
  if (client_id) hold.emplace(state);
  auto sent = record_sent(state, *peer_key, content, attachment);
  auto peer = messaging::connected_peer(state, peer_hex);
  auto sender = messaging::node_sender(state);
  if (sent && peer && sender) {
    const auto content_id = sent->content_id;
    TrackedSend tracked;
    tracked.peer_pubkey = core::to_hex(*peer_key);
    tracked.content_id = content_id;
    if (hold) tracked.hold = hold->id();
    auto sending = messaging::send_waiting(state, *sender, *peer, std::move(sent->envelope),
                                           std::move(tracked));
    if (co_await std::move(sending)) {
      TLOG(INFO, kTarget, "file message sent",
           {{"peer", peer_hex},
            {"content_id", core::to_hex(content_id)},
            {"filename", attachment.filename}});
      const std::uint64_t now = messaging::now_ms();
      if (auto store = state.storage.get()) {
        auto identity = state.identity.get();
        core::StoredMessageRecord record;
        record.content_id = content_id;
        record.content = content;
        record.timestamp_ms = now;
        if (identity) record.sender_pubkey = identity->public_key();
        record.is_outgoing = true;
        auto stored = store->store_message(*peer_key, record);
        if (stored) stored = store->store_attachment(*peer_key, content_id, attachment);
        if (!stored) {
          TLOG(WARN, kTarget, "failed to persist outgoing message",
               {{"error", stored.error().to_string()}});
        }
      }
      if (client_id) {
        announce_sent(ctx, *client_id, peer_hex, content_id, std::nullopt, false, now);
        hold->release(ctx.events);
      }
      co_return Json("file sent");
    }
  }
  co_return command_error("peer offline or no session - file messages require active connection");
}

asio::awaitable<CommandResult> delete_message(CommandContext& ctx, Json args) {
  AppState& state = ctx.state;
  const std::string& peer_hex = text_arg(args, "peerPubkeyHex");
  auto peer_key = messaging::decode_peer(peer_hex);
  if (!peer_key) co_return command_error(peer_key.error());
  const auto content_id_text = messaging::optional_text(args, "contentId");
  const auto timestamp = optional_number(args, "timestampMs");
  std::optional<core::ContentId> content_id;
  if (content_id_text) {
    auto bytes = core::from_hex(*content_id_text);
    if (!bytes)
      co_return command_error("invalid content_id hex: " + messaging::hex_error(*content_id_text));
    if (bytes->size() != 32) co_return command_error("content_id must be 32 bytes");
    content_id.emplace();
    std::copy(bytes->begin(), bytes->end(), content_id->begin());
  }
  auto store = state.storage.get();
  if (store) {
    auto deleted = store->delete_message(*peer_key, content_id, timestamp);
    if (!deleted) {
      TLOG(WARN, kTarget, "failed to delete message from storage",
           {{"error", deleted.error().to_string()}});
    } else if (*deleted) {
      TLOG(INFO, kTarget, "message deleted from local storage", {{"peer", peer_hex}});
    }
  }
  // A text still waiting for the peer is known by the time it was sent:
  // it never leaves.
  if (timestamp) messaging::withdraw_queued_text(state, peer_hex, *timestamp);
  auto identity = state.identity.get();
  if (!identity) co_return command_error("no identity");
  core::MessageDelete request;
  request.content_id = content_id;
  request.timestamp_ms = timestamp;
  auto envelope = messaging::sealed(request, *identity);

  const std::uint64_t now = messaging::unique_now_ms();
  core::PendingMessage pending;
  pending.peer_pubkey_hex = peer_hex;
  pending.content =
      "__DELETE__:" + content_id_text.value_or("") + ":" + std::to_string(timestamp.value_or(0));
  pending.timestamp_ms = now;
  pending.id = "delete-" + std::to_string(now);

  auto peer = messaging::connected_peer(state, peer_hex);
  auto sender = messaging::node_sender(state);
  if (peer && sender) {
    TrackedSend tracked;
    tracked.peer_pubkey = core::to_hex(*peer_key);
    tracked.requeue = pending;
    auto sending =
        messaging::send_waiting(state, *sender, *peer, std::move(envelope), std::move(tracked));
    if (co_await std::move(sending)) {
      TLOG(INFO, kTarget, "delete request sent", {{"peer", peer_hex}});
      co_return Json("delete sent");
    }
  }
  if (store) {
    if (auto queued = store->store_pending(pending); !queued) {
      TLOG(WARN, kTarget, "failed to store pending delete",
           {{"error", queued.error().to_string()}});
    }
  }
  co_return Json("delete queued (peer offline)");
}

CommandResult request_history(CommandContext& ctx, const Json& args) {
  AppState& state = ctx.state;
  const std::string& peer_hex = text_arg(args, "peerPubkeyHex");
  auto peer_key = messaging::decode_peer(peer_hex);
  if (!peer_key) return command_error(peer_key.error());
  const auto limit = optional_number(args, "limit");
  if (limit && *limit > std::numeric_limits<std::uint32_t>::max()) {
    return command_error(
        "invalid args `limit` for command `request_history`: expected an unsigned 32-bit number");
  }
  const auto peer = messaging::known_peer(state, peer_hex);
  if (!peer) return command_error("peer not connected");
  auto identity = state.identity.get();
  if (!identity) return command_error("no identity");
  core::HistoryRequest request;
  request.requester_pubkey = identity->public_key();
  request.since_ms = optional_number(args, "sinceMs").value_or(0);
  request.limit = limit ? static_cast<std::uint32_t>(*limit) : kDefaultHistoryLimit;
  auto envelope = messaging::sealed(request, *identity);
  auto sender = messaging::node_sender(state);
  if (!sender) return command_error("node not started");
  if (!messaging::queue_send(state, *sender, *peer, std::move(envelope))) {
    return command_error("failed to send history request: " +
                         std::string(messaging::kQueueRefused));
  }
  TLOG(INFO, kTarget, "history request sent", {{"peer", peer_hex}});
  return Json("history request sent");
}

CommandResult get_conversations(CommandContext& ctx, const Json&) {
  return ctx.state.dm_manager.read([](const ManagerPtr& manager) -> Json {
    Json out = Json::array();
    if (!manager) return out;
    for (const auto& summary : manager->conversation_summaries()) {
      Json s = Json::object();
      s["peer_pubkey"] = core::to_hex(summary.peer_pubkey);
      s["peer_username"] = summary.peer_username ? Json(*summary.peer_username) : Json();
      s["last_message_preview"] =
          summary.last_message_preview ? Json(*summary.last_message_preview) : Json();
      s["last_activity_ms"] = summary.last_activity_ms;
      s["unread_count"] = summary.unread_count;
      out.push_back(std::move(s));
    }
    return out;
  });
}

CommandResult get_messages(CommandContext& ctx, const Json& args) {
  auto peer_key = messaging::decode_peer(text_arg(args, "peerPubkeyHex"));
  if (!peer_key) return command_error(peer_key.error());
  return ctx.state.dm_manager.read([&](const ManagerPtr& manager) -> CommandResult {
    if (!manager) return command_error("DM manager not initialized");
    const auto* conversation = manager->get_conversation(*peer_key);
    if (conversation == nullptr) return command_error("conversation not found");
    Json out = Json::array();
    for (const auto& m : conversation->messages) {
      out.push_back(messaging::message_json(m.content_id, m.content, m.timestamp_ms,
                                            m.sender_pubkey, m.is_outgoing, m.attachment));
    }
    return out;
  });
}

CommandResult mark_conversation_read(CommandContext& ctx, const Json& args) {
  auto peer_key = messaging::decode_peer(text_arg(args, "peerPubkeyHex"));
  if (!peer_key) return command_error(peer_key.error());
  return ctx.state.dm_manager.write([&](const ManagerPtr& manager) -> CommandResult {
    if (!manager) return command_error("DM manager not initialized");
    manager->mark_read(*peer_key);
    return nullptr;
  });
}

CommandResult set_peer_username(CommandContext& ctx, const Json& args) {
  auto peer_key = messaging::decode_peer(text_arg(args, "peerPubkeyHex"));
  if (!peer_key) return command_error(peer_key.error());
  const std::string& username = text_arg(args, "username");
  return ctx.state.dm_manager.write([&](const ManagerPtr& manager) -> CommandResult {
    if (!manager) return command_error("DM manager not initialized");
    manager->set_peer_username(*peer_key, username);
    return nullptr;
  });
}

CommandResult load_stored_messages(CommandContext& ctx, const Json& args) {
  auto peer_key = messaging::decode_peer(text_arg(args, "peerPubkeyHex"));
  if (!peer_key) return command_error(peer_key.error());
  auto store = ctx.state.storage.get();
  if (!store) return command_error("storage not initialized");
  const auto limit = optional_number(args, "limit").value_or(kDefaultLoadLimit);
  auto loaded = store->load_messages(*peer_key, limit);
  if (!loaded) return command_error(loaded.error().to_string());
  std::set<std::string> seen;
  Json out = Json::array();
  for (const auto& record : *loaded) {
    std::optional<core::FileAttachment> attachment;
    if (auto found = store->load_attachment(*peer_key, record.content_id); found) {
      attachment = std::move(*found);
    }
    // The same text twice in one second is one message sent twice; a file
    // is kept whatever its text, as the event pump stores it: two files
    // sent in one second are two messages.
    if (!attachment &&
        !seen.insert(
                 messaging::duplicate_key(record.content, record.timestamp_ms, record.is_outgoing))
             .second) {
      continue;
    }
    out.push_back(messaging::message_json(record.content_id, record.content, record.timestamp_ms,
                                          record.sender_pubkey, record.is_outgoing, attachment));
  }
  return out;
}

CommandResult clear_chat_history(CommandContext& ctx, const Json& args) {
  const std::string& peer_hex = text_arg(args, "peerPubkeyHex");
  auto peer_key = messaging::decode_peer(peer_hex);
  if (!peer_key) return command_error(peer_key.error());
  auto store = ctx.state.storage.get();
  if (!store) return command_error("storage not initialized");
  auto deleted = store->delete_conversation(*peer_key);
  if (!deleted) return command_error("failed to delete messages: " + deleted.error().to_string());
  TLOG(INFO, kTarget, "chat history cleared", {{"peer", peer_hex}, {"deleted", *deleted}});
  return Json("deleted " + std::to_string(*deleted) + " messages");
}

}  // namespace

void add_dm_commands(CommandTable& table) {
  const ArgSpec peer{"peerPubkeyHex", ArgType::Text};
  const ArgSpec client_id{"clientId", ArgType::TextOrNull, kMaxClientIdBytes};
  table.add({"send_dm", {peer, {"content", ArgType::Text}, client_id}, AsyncHandler(send_dm)});
  table.add({"send_dm_with_file",
             {peer,
              {"content", ArgType::Text},
              {"filename", ArgType::Text},
              {"mimeType", ArgType::Text},
              {"fileDataBase64", ArgType::Text},
              client_id},
             AsyncHandler(send_dm_with_file)});
  table.add({"delete_message",
             {peer, {"contentId", ArgType::TextOrNull}, {"timestampMs", ArgType::NumberOrNull}},
             AsyncHandler(delete_message)});
  table.add({"request_history",
             {peer, {"sinceMs", ArgType::NumberOrNull}, {"limit", ArgType::NumberOrNull}},
             SyncHandler(request_history)});
  table.add({"get_conversations", {}, SyncHandler(get_conversations)});
  table.add({"get_messages", {peer}, SyncHandler(get_messages)});
  table.add({"mark_conversation_read", {peer}, SyncHandler(mark_conversation_read)});
  table.add(
      {"set_peer_username", {peer, {"username", ArgType::Text}}, SyncHandler(set_peer_username)});
  table.add({"load_stored_messages",
             {peer, {"limit", ArgType::NumberOrNull}},
             SyncHandler(load_stored_messages)});
  table.add({"clear_chat_history", {peer}, SyncHandler(clear_chat_history)});
}

}  // namespace tavoku::app
