#include "messaging.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "tavoku/core/blake3.hpp"
#include "tavoku/core/clock.hpp"
#include "tavoku/core/envelope.hpp"
#include "tavoku/core/hex.hpp"
#include "tavoku/core/log.hpp"

namespace tavoku::app::messaging {
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr std::string_view kDeletePrefix = "__DELETE__:";

// A queued deletion's content: "__DELETE__:" + id text + ":" + time.
core::MessageDelete parse_queued_delete(std::string_view rest) {
  core::MessageDelete out;
  const auto colon = rest.find(':');
  const std::string_view id_part = rest.substr(0, colon);
  const std::string_view time_part =
      colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  out.content_id = core::from_hex_array<32>(id_part);
  std::uint64_t time = 0;
  bool digits = !time_part.empty() && time_part.size() <= 20;
  for (char c : time_part) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
  }
  if (digits) {
    try {
      time = std::stoull(std::string(time_part));
    } catch (...) {
      time = 0;  // beyond 64 bits
    }
    if (time != 0) out.timestamp_ms = time;
  }
  return out;
}

}  // namespace

std::string hex_error(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_hex_digit(text[i])) {
      const auto c = static_cast<unsigned char>(text[i]);
      const std::string shown = c >= 0x20 && c < 0x7f ? std::string(1, text[i])
                                                      : "\\x" + core::to_hex(core::ByteView(&c, 1));
      return "invalid character '" + shown + "' at position " + std::to_string(i);
    }
  }
  if (text.size() % 2 != 0) return "odd number of digits";
  return "invalid hex text";
}

std::expected<core::PublicKey, std::string> decode_peer(std::string_view hex) {
  auto bytes = core::from_hex(hex);
  if (!bytes) return std::unexpected("invalid pubkey hex: " + hex_error(hex));
  if (bytes->size() != core::kPublicKeyLen) return std::unexpected("pubkey must be 32 bytes");
  core::PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::uint64_t now_ms() {
  return core::now_unix_ms();
}

std::uint64_t unique_now_ms() {
  static std::atomic<std::uint64_t> last{0};
  std::uint64_t previous = last.load();
  std::uint64_t now = 0;
  do {
    now = std::max(now_ms(), previous + 1);
  } while (!last.compare_exchange_weak(previous, now));
  return now;
}

std::string duplicate_key(std::string_view content, std::uint64_t timestamp_ms, bool outgoing) {
  std::string key(content);
  key += '|';
  key += std::to_string(timestamp_ms / 1000);
  key += outgoing ? "|true" : "|false";
  return key;
}

Json attachment_json(const core::FileAttachment& attachment) {
  Json out = Json::object();
  out["filename"] = attachment.filename;
  out["mime_type"] = attachment.mime_type;
  out["size"] = attachment.size;
  out["data"] = attachment.data;
  return out;
}

Json message_json(const core::ByteArray<32>& content_id, std::string_view content,
                  std::uint64_t timestamp_ms, const core::PublicKey& sender, bool is_outgoing,
                  const std::optional<core::FileAttachment>& attachment) {
  Json out = Json::object();
  out["content_id"] = core::to_hex(content_id);
  out["content"] = content;
  out["timestamp_ms"] = timestamp_ms;
  out["sender_pubkey"] = core::to_hex(sender);
  out["is_outgoing"] = is_outgoing;
  if (attachment) out["attachment"] = attachment_json(*attachment);
  return out;
}

std::optional<p2p::PeerId> known_peer(AppState& state, const std::string& peer_hex) {
  auto text = state.peer_ids.read([&](const PeerIdBook& ids) { return ids.find(peer_hex); });
  if (!text) return std::nullopt;
  return p2p::PeerId::from_text(*text);
}

std::optional<std::string> optional_text(const Json& args, const char* name) {
  if (!args.contains(name) || !args[name].is_string()) return std::nullopt;
  return args[name].get<std::string>();
}

Json nullable(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

std::optional<p2p::PeerId> connected_peer(AppState& state, const std::string& peer_hex) {
  auto peer = known_peer(state, peer_hex);
  if (!peer) return std::nullopt;
  const auto text = peer->to_text();
  const bool connected =
      state.connected_peers.read([&](const auto& peers) { return peers.contains(text); });
  if (!connected) return std::nullopt;
  return peer;
}

std::optional<node::CommandSender> node_sender(AppState& state) {
  return state.node_commands.get();
}

namespace {

std::optional<std::uint64_t> track(AppState& state, std::optional<TrackedSend> tracked) {
  if (!tracked) return std::nullopt;
  return state.tracked_sends.write([&](TrackedSends& sends) {
    const std::uint64_t id = sends.next_id++;
    if (tracked->flushed) sends.flushing.insert(pending_key(*tracked->flushed));
    sends.by_id.emplace(id, std::move(*tracked));
    return id;
  });
}

void untrack(AppState& state, std::optional<std::uint64_t> correlation) {
  if (!correlation) return;
  state.tracked_sends.write([&](TrackedSends& sends) {
    auto it = sends.by_id.find(*correlation);
    if (it == sends.by_id.end()) return;
    if (it->second.flushed) sends.flushing.erase(pending_key(*it->second.flushed));
    sends.by_id.erase(it);
  });
}

}  // namespace

bool queue_send(AppState& state, const node::CommandSender& sender, const p2p::PeerId& peer,
                core::Bytes data, std::optional<TrackedSend> tracked) {
  const auto correlation = track(state, std::move(tracked));
  if (sender.try_send(node::command::SendMessage{peer, std::move(data), correlation})) return true;
  untrack(state, correlation);
  return false;
}

boost::asio::awaitable<bool> send_waiting(AppState& state, node::CommandSender sender,
                                          p2p::PeerId peer, core::Bytes data,
                                          std::optional<TrackedSend> tracked) {
  const auto correlation = track(state, std::move(tracked));
  node::NodeCommand command = node::command::SendMessage{peer, std::move(data), correlation};
  const bool sent = co_await sender.send(std::move(command));
  if (!sent) untrack(state, correlation);
  co_return sent;
}

core::Bytes sealed(const core::WireMessage& message, const core::Identity& identity) {
  return core::encode_envelope(core::seal_envelope(message, identity));
}

core::PendingMessage queued_text(const std::string& peer_hex, std::string_view content,
                                 std::uint64_t now) {
  const auto digest = core::blake3::hash(core::as_bytes(content));
  core::PendingMessage entry;
  entry.peer_pubkey_hex = peer_hex;
  entry.content = std::string(content);
  entry.timestamp_ms = now;
  entry.id = std::to_string(now) + "-" + core::to_hex(digest).substr(0, 16);
  return entry;
}

std::string pending_key(const core::PendingMessage& message) {
  return message.peer_pubkey_hex + ":" + std::to_string(message.timestamp_ms) + ":" + message.id;
}

bool is_queued_delete(const core::PendingMessage& entry) {
  return entry.content.size() > 10 && entry.content.starts_with(kDeletePrefix);
}

void emit_quietly(EventSink& events, std::string_view name, const Json& payload) {
  try {
    events.emit(name, payload);
  } catch (...) {
    // Dropped: the page reloads what it missed from the store.
  }
}

DeliveryHold::DeliveryHold(AppState& state)
    : state_(state), id_(state.tracked_sends.write([](TrackedSends& sends) {
        const std::uint64_t id = sends.next_hold++;
        sends.held.emplace(id, std::nullopt);
        return id;
      })) {}

DeliveryHold::~DeliveryHold() {
  state_.tracked_sends.write([&](TrackedSends& sends) { sends.held.erase(id_); });
}

void DeliveryHold::release(EventSink& events) {
  auto held = state_.tracked_sends.write([&](TrackedSends& sends) -> std::optional<Json> {
    auto it = sends.held.find(id_);
    if (it == sends.held.end()) return std::nullopt;
    auto payload = std::move(it->second);
    sends.held.erase(it);
    return payload;
  });
  if (held) emit_quietly(events, "message-delivered", *held);
}

bool keep_for_hold(AppState& state, std::uint64_t hold, const Json& payload) {
  if (hold == 0) return false;
  return state.tracked_sends.write([&](TrackedSends& sends) {
    auto it = sends.held.find(hold);
    if (it == sends.held.end()) return false;
    it->second = payload;
    return true;
  });
}

std::size_t withdraw_queued_text(AppState& state, const std::string& peer_hex,
                                 std::uint64_t timestamp_ms) {
  auto is_withdrawn = [&](const core::PendingMessage& entry) {
    return entry.peer_pubkey_hex == peer_hex && entry.timestamp_ms == timestamp_ms &&
           !is_queued_delete(entry);
  };
  state.tracked_sends.write([&](TrackedSends& sends) {
    for (auto& [id, send] : sends.by_id) {
      if (send.requeue && is_withdrawn(*send.requeue)) send.requeue.reset();
    }
  });
  auto store = state.storage.get();
  if (!store) return 0;
  auto pending = store->load_pending(peer_hex);
  if (!pending) {
    TLOG(WARN, kTarget, "failed to load pending messages",
         {{"error", pending.error().to_string()}});
    return 0;
  }
  std::size_t removed = 0;
  for (const auto& entry : *pending) {
    if (!is_withdrawn(entry)) continue;
    auto gone = store->remove_pending_entry(entry);
    if (!gone) {
      TLOG(WARN, kTarget, "failed to withdraw pending message",
           {{"error", gone.error().to_string()}});
    } else if (*gone) {
      ++removed;
      TLOG(INFO, kTarget, "pending message withdrawn", {{"message_id", entry.id}});
    }
  }
  return removed;
}

void store_delivered_text(AppState& state, const core::PendingMessage& entry,
                          const core::ContentId& delivered_as) {
  // Texts sent while the peer was away are among the newest few.
  constexpr std::size_t kSearchWindow = 1000;
  auto store = state.storage.get();
  auto identity = state.identity.get();
  auto peer = decode_peer(entry.peer_pubkey_hex);
  if (!store || !identity || !peer) return;
  if (auto recent = store->load_messages(*peer, kSearchWindow)) {
    for (const auto& stored : *recent) {
      if (stored.is_outgoing && stored.timestamp_ms == entry.timestamp_ms &&
          stored.content == entry.content && stored.content_id != delivered_as) {
        if (auto deleted = store->delete_message(*peer, stored.content_id, std::nullopt);
            !deleted) {
          TLOG(WARN, kTarget, "failed to replace the sent copy of a pending message",
               {{"error", deleted.error().to_string()}});
        }
      }
    }
  }
  core::StoredMessageRecord record;
  record.content_id = delivered_as;
  record.content = entry.content;
  record.timestamp_ms = entry.timestamp_ms;
  record.sender_pubkey = identity->public_key();
  record.is_outgoing = true;
  if (auto stored = store->store_message(*peer, record); !stored) {
    TLOG(WARN, kTarget, "failed to persist outgoing message",
         {{"error", stored.error().to_string()}});
  }
}

void flush_pending(AppState& state, const std::string& peer_hex) {
  const auto peer = known_peer(state, peer_hex);
  if (!peer) {
    TLOG(WARN, kTarget, "cannot flush pending: no peer_id mapping", {{"peer", peer_hex}});
    return;
  }
  auto store = state.storage.get();
  if (!store) return;
  auto pending = store->load_pending(peer_hex);
  if (!pending) {
    TLOG(WARN, kTarget, "failed to load pending messages",
         {{"error", pending.error().to_string()}});
    return;
  }
  if (pending->empty()) return;
  TLOG(INFO, kTarget, "flushing pending messages",
       {{"peer", peer_hex}, {"count", pending->size()}});
  auto sender = node_sender(state);
  auto identity = state.identity.get();
  auto peer_key = decode_peer(peer_hex);
  if (!peer_key) return;
  const auto in_flight = state.tracked_sends.read([](const TrackedSends& s) { return s.flushing; });

  for (const auto& entry : *pending) {
    // Sent by an earlier flush and not yet acknowledged.
    if (in_flight.contains(pending_key(entry))) continue;
    TrackedSend tracked;
    tracked.flushed = entry;
    core::Bytes envelope;
    const bool is_delete = is_queued_delete(entry);
    if (is_delete) {
      if (!identity) continue;
      const auto request =
          parse_queued_delete(std::string_view(entry.content).substr(kDeletePrefix.size()));
      envelope = sealed(request, *identity);
    } else {
      auto built = state.dm_manager.write([&](const std::shared_ptr<core::DmManager>& manager)
                                              -> std::optional<core::Result<core::Bytes>> {
        if (!manager) return std::nullopt;
        return manager->encrypt_message(*peer_key, entry.content);
      });
      if (!built) continue;  // no manager: left for later
      if (!*built) {
        TLOG(WARN, kTarget, "failed to build envelope for pending message",
             {{"error", built->error().to_string()}});
        continue;
      }
      envelope = std::move(**built);
      if (auto decoded = core::decode_envelope(envelope)) {
        tracked.content_id = core::blake3::hash(decoded->payload);
      }
    }
    tracked.peer_pubkey = core::to_hex(*peer_key);
    if (!sender || !queue_send(state, *sender, *peer, std::move(envelope), std::move(tracked))) {
      TLOG(WARN, kTarget, "failed to queue pending message", {{"message_id", entry.id}});
      continue;
    }
    TLOG(INFO, kTarget, is_delete ? "sent pending delete request" : "sent pending message",
         {{"message_id", entry.id}});
  }
}

}  // namespace tavoku::app::messaging
