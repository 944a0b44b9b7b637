// The event pump: what the node reports becomes state, direct-message work
// and page events. Every failure here is logged and dropped; nothing stops
// the loop or reaches the page as an error.

#include "event_pump.hpp"

#include <boost/asio/this_coro.hpp>
#include <set>

#include "messaging.hpp"
#include "registry_client.hpp"
#include "tavoku/core/envelope.hpp"
#include "tavoku/core/hex.hpp"
#include "tavoku/core/log.hpp"

namespace tavoku::app {
namespace {

namespace asio = boost::asio;
using messaging::kTarget;

// The largest picture a profile may carry, counted on its text.
constexpr std::size_t kMaxProfilePictureBytes = 52'428'800;
// How many stored messages the duplicate test looks at.
constexpr std::size_t kDuplicateWindow = 100;
constexpr std::size_t kHistoryDuplicateWindow = 1000;

class Pump {
 public:
  Pump(AppState& state, EventSink& events) : state_(state), events_(events) {}

  asio::awaitable<void> handle(node::NodeEvent event);

 private:
  void emit(std::string_view name, const Json& payload) {
    try {
      events_.emit(name, payload);
    } catch (...) {
      // A page event that cannot be delivered is dropped.
    }
  }

  // Hands the addresses to the republisher, which publishes them beside
  // the pump: the pump never waits on the registry.
  asio::awaitable<void> republish() {
    auto executor = co_await asio::this_coro::executor;
    registry::request_republish(state_, executor);
  }

  // Queues a reply to the peer the request came from; false when nothing
  // could be queued (no identity, node not started).
  bool reply(const p2p::PeerId& peer, const core::WireMessage& message) {
    auto identity = state_.identity.get();
    if (!identity) return false;
    auto sender = messaging::node_sender(state_);
    if (!sender) return false;
    messaging::queue_send(state_, *sender, peer, messaging::sealed(message, *identity));
    return true;
  }

  void set_peer_connected(const std::string& peer, bool connected) {
    state_.connected_peers.write([&](auto& peers) {
      if (connected) {
        peers.insert(peer);
      } else {
        peers.erase(peer);
      }
    });
  }

  asio::awaitable<void> listening_on(const p2p::Multiaddr& address);
  asio::awaitable<void> message_received(const node::event::MessageReceived& event);
  void send_outcome(const node::event::SendOutcome& outcome);
  // Either side of a key exchange finished: the page hears of it and what
  // waited for this peer goes out.
  void session_established(const std::string& hex) {
    Json payload = Json::object();
    payload["peer_pubkey"] = hex;
    emit("session-established", payload);
    messaging::flush_pending(state_, hex);
  }
  void key_exchange_init(const p2p::PeerId& from, const core::PublicKey& sender,
                         const core::KeyExchangeInit& init);
  void key_exchange_response(const core::PublicKey& sender,
                             const core::KeyExchangeResponse& response);
  void encrypted_message(const core::SignedEnvelope& envelope);
  void history_request(const p2p::PeerId& from, const core::PublicKey& sender,
                       const core::HistoryRequest& request);
  void history_response(const core::PublicKey& sender, const core::HistoryResponse& response);
  void profile_update(const core::PublicKey& sender, const core::ProfileUpdate& update);
  void profile_request(const p2p::PeerId& from);
  void message_delete(const core::PublicKey& sender, const core::MessageDelete& request);

  AppState& state_;
  EventSink& events_;
};

asio::awaitable<void> Pump::handle(node::NodeEvent event) {
  namespace ev = node::event;
  if (auto* e = std::get_if<ev::PeerDiscovered>(&event)) {
    const auto peer = e->peer_id.to_text();
    TLOG(INFO, kTarget, "peer discovered", {{"peer_id", peer}});
    Json payload = Json::object();
    payload["peer_id"] = peer;
    emit("peer-discovered", payload);
  } else if (auto* e = std::get_if<ev::PeerConnected>(&event)) {
    const auto peer = e->peer_id.to_text();
    const char* type = e->relayed ? "relayed" : "direct";
    TLOG(INFO, kTarget, "peer connected", {{"peer_id", peer}, {"connection_type", type}});
    set_peer_connected(peer, true);
    Json payload = Json::object();
    payload["peer_id"] = peer;
    payload["connection_type"] = type;
    emit("peer-connected", payload);
  } else if (auto* e = std::get_if<ev::ConnectionUpgraded>(&event)) {
    const auto peer = e->peer_id.to_text();
    TLOG(INFO, kTarget, "connection upgraded to direct (hole punch success)", {{"peer_id", peer}});
    Json payload = Json::object();
    payload["peer_id"] = peer;
    emit("connection-upgraded", payload);
  } else if (auto* e = std::get_if<ev::PeerDisconnected>(&event)) {
    const auto peer = e->peer_id.to_text();
    TLOG(INFO, kTarget, "peer disconnected", {{"peer_id", peer}});
    set_peer_connected(peer, false);
    Json payload = Json::object();
    payload["peer_id"] = peer;
    emit("peer-disconnected", payload);
  } else if (auto* e = std::get_if<ev::ConnectedPeers>(&event)) {
    TLOG(INFO, kTarget, "got connected peers list", {{"count", e->peers.size()}});
    state_.connected_peers.write([&](auto& peers) {
      peers.clear();
      for (const auto& peer : e->peers)
        peers.insert(peer.to_text());
    });
  } else if (auto* e = std::get_if<ev::ListeningOn>(&event)) {
    co_await listening_on(e->address);
  } else if (auto* e = std::get_if<ev::ListeningAddresses>(&event)) {
    state_.listening_addresses.write([&](auto& list) {
      list.clear();
      for (const auto& address : e->addresses) {
        auto text = address.to_string();
        if (!is_private_address(text)) list.push_back(std::move(text));
      }
    });
    TLOG(INFO, kTarget, "updated listening addresses", {{"count", e->addresses.size()}});
  } else if (auto* e = std::get_if<ev::ExternalAddress>(&event)) {
    const auto text = e->address.to_string();
    TLOG(INFO, kTarget, "external address discovered - will republish to registry",
         {{"addr", text}});
    state_.listening_addresses.write([&](auto& list) {
      if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
    });
    co_await republish();
  } else if (auto* e = std::get_if<ev::NatStatus>(&event)) {
    TLOG(INFO, kTarget, "NAT status changed", {{"is_public", e->is_public}});
    Json payload = Json::object();
    payload["is_public"] = e->is_public;
    emit("nat-status", payload);
    if (e->is_public) co_await republish();
  } else if (auto* e = std::get_if<ev::MessageReceived>(&event)) {
    co_await message_received(*e);
  } else if (auto* e = std::get_if<ev::SendOutcome>(&event)) {
    send_outcome(*e);
  }
  // Gossip messages and DHT records are not used.
}

asio::awaitable<void> Pump::listening_on(const p2p::Multiaddr& address) {
  const auto text = address.to_string();
  TLOG(INFO, kTarget, "listening on address", {{"addr", text}});
  if (is_private_address(text)) co_return;
  const bool relay = is_relay_address(text);
  const bool added = state_.listening_addresses.write([&](auto& list) {
    if (std::find(list.begin(), list.end(), text) != list.end()) return false;
    list.push_back(text);
    return true;
  });
  if (relay && added) {
    TLOG(INFO, kTarget, "relay circuit address received - republishing to registry");
    co_await republish();
  }
}

asio::awaitable<void> Pump::message_received(const node::event::MessageReceived& event) {
  auto envelope = core::decode_envelope(event.data);
  if (!envelope) {
    TLOG(WARN, kTarget, "failed to deserialize envelope: " + envelope.error().to_string());
    co_return;
  }
  auto opened = core::open_envelope(*envelope);
  if (!opened) {
    TLOG(WARN, kTarget, "failed to verify envelope: " + opened.error().to_string());
    co_return;
  }
  const core::PublicKey sender = opened->sender;
  const std::string hex = core::to_hex(sender);
  state_.peer_ids.write([&](PeerIdBook& ids) { ids.set(hex, event.peer_id.to_text()); });

  auto& message = opened->message;
  if (auto* m = std::get_if<core::KeyExchangeInit>(&message)) {
    key_exchange_init(event.peer_id, sender, *m);
  } else if (auto* m = std::get_if<core::KeyExchangeResponse>(&message)) {
    key_exchange_response(sender, *m);
  } else if (std::holds_alternative<core::EncryptedDm>(message)) {
    encrypted_message(*envelope);
  } else if (auto* m = std::get_if<core::HistoryRequest>(&message)) {
    history_request(event.peer_id, sender, *m);
  } else if (auto* m = std::get_if<core::HistoryResponse>(&message)) {
    history_response(sender, *m);
  } else if (auto* m = std::get_if<core::ProfileUpdate>(&message)) {
    profile_update(sender, *m);
  } else if (std::holds_alternative<core::ProfileRequest>(message)) {
    profile_request(event.peer_id);
  } else if (auto* m = std::get_if<core::MessageDelete>(&message)) {
    message_delete(sender, *m);
  }
  // The reserved kinds are ignored.
}

void Pump::key_exchange_init(const p2p::PeerId& from, const core::PublicKey& sender,
                             const core::KeyExchangeInit& init) {
  const std::string hex = core::to_hex(sender);
  const bool established =
      state_.dm_manager.write([&](const std::shared_ptr<core::DmManager>& manager) {
        if (!manager) return false;
        auto response = manager->handle_key_exchange_init(init);
        if (!response) {
          TLOG(WARN, kTarget,
               "failed to handle key exchange init: " + response.error().to_string());
          return false;
        }
        reply(from, *response);
        TLOG(INFO, kTarget, "key exchange completed (responder)", {{"peer", hex}});
        return true;
      });
  if (established) session_established(hex);
}

void Pump::key_exchange_response(const core::PublicKey& sender,
                                 const core::KeyExchangeResponse& response) {
  const std::string hex = core::to_hex(sender);
  const bool established =
      state_.dm_manager.write([&](const std::shared_ptr<core::DmManager>& manager) {
        if (!manager) return false;
        if (auto done = manager->handle_key_exchange_response(response); !done) {
          TLOG(WARN, kTarget,
               "failed to handle key exchange response: " + done.error().to_string());
          return false;
        }
        TLOG(INFO, kTarget, "key exchange completed (initiator)", {{"peer", hex}});
        return true;
      });
  if (established) session_established(hex);
}

void Pump::encrypted_message(const core::SignedEnvelope& envelope) {
  const std::string hex = core::to_hex(envelope.sender_pubkey);
  state_.dm_manager.write([&](const std::shared_ptr<core::DmManager>& manager) {
    if (!manager) return;
    auto accepted = manager->receive_message(envelope);
    if (!accepted) {
      TLOG(WARN, kTarget, "failed to process DM: " + accepted.error().to_string());
      return;
    }
    const auto& message = *accepted;
    std::optional<std::string> username;
    if (const auto* conversation = manager->get_conversation(message.sender_pubkey)) {
      username = conversation->peer_username;
    }
    if (auto store = state_.storage.get()) {
      bool duplicate = false;
      // A file is kept whatever its text: two pictures sent in one second
      // are two messages.
      if (!message.attachment) {
        const auto key = messaging::duplicate_key(message.content, message.timestamp_ms, false);
        auto recent = store->load_messages(message.sender_pubkey, kDuplicateWindow);
        if (recent) {
          for (const auto& stored : *recent) {
            if (messaging::duplicate_key(stored.content, stored.timestamp_ms, stored.is_outgoing) ==
                key) {
              duplicate = true;
              break;
            }
          }
        }
      }
      if (!duplicate) {
        core::StoredMessageRecord record;
        record.content_id = message.content_id;
        record.content = message.content;
        record.timestamp_ms = message.timestamp_ms;
        record.sender_pubkey = message.sender_pubkey;
        record.is_outgoing = false;
        record.sender_content_id = message.sender_content_id;
        auto stored = store->store_message(message.sender_pubkey, record);
        if (stored && message.attachment) {
          stored = store->store_attachment(message.sender_pubkey, message.content_id,
                                           *message.attachment);
        }
        if (!stored) {
          TLOG(WARN, kTarget, "failed to persist incoming message",
               {{"error", stored.error().to_string()}});
        }
      }
    }
    Json payload = Json::object();
    payload["from_pubkey"] = hex;
    payload["from_username"] = messaging::nullable(username);
    payload["content"] = message.content;
    payload["timestamp_ms"] = message.timestamp_ms;
    payload["content_id"] = core::to_hex(message.content_id);
    payload["attachment"] =
        message.attachment ? messaging::attachment_json(*message.attachment) : Json(nullptr);
    emit("message-received", payload);
  });
}

void Pump::history_request(const p2p::PeerId& from, const core::PublicKey& sender,
                           const core::HistoryRequest& request) {
  if (request.requester_pubkey != sender) return;
  auto store = state_.storage.get();
  if (!store) return;
  auto loaded = store->load_messages(request.requester_pubkey, request.limit);
  if (!loaded) {
    TLOG(WARN, kTarget, "failed to load messages for history request",
         {{"error", loaded.error().to_string()}});
    return;
  }
  // A text still in the queue has not reached the peer; the copy kept of
  // it is under an id and a time the peer will not know it by (its
  // delivery seals it anew), so handing that copy over would show the
  // peer the text twice.
  std::set<std::pair<std::uint64_t, std::string>> queued;
  if (auto pending = store->load_pending(core::to_hex(request.requester_pubkey))) {
    for (auto& entry : *pending) queued.emplace(entry.timestamp_ms, std::move(entry.content));
  }
  core::HistoryResponse response;
  for (auto& stored : *loaded) {
    if (stored.timestamp_ms < request.since_ms) continue;
    if (stored.is_outgoing && queued.contains({stored.timestamp_ms, stored.content})) continue;
    core::HistoryMessage entry;
    entry.content_id = stored.content_id;
    entry.content = std::move(stored.content);
    entry.timestamp_ms = stored.timestamp_ms;
    entry.sender_pubkey = stored.sender_pubkey;
    entry.from_peer = !stored.is_outgoing;
    response.messages.push_back(std::move(entry));
  }
  const std::size_t count = response.messages.size();
  if (reply(from, response)) {
    TLOG(INFO, kTarget, "sent history response",
         {{"peer", core::to_hex(request.requester_pubkey)}, {"count", count}});
  }
}

void Pump::history_response(const core::PublicKey& sender, const core::HistoryResponse& response) {
  TLOG(INFO, kTarget, "received history from peer", {{"count", response.messages.size()}});
  if (auto store = state_.storage.get()) {
    std::set<std::string> known;
    std::set<core::ContentId> known_ids;
    if (auto recent = store->load_messages(sender, kHistoryDuplicateWindow)) {
      for (const auto& stored : *recent) {
        known.insert(
            messaging::duplicate_key(stored.content, stored.timestamp_ms, stored.is_outgoing));
        known_ids.insert(stored.content_id);
      }
    }
    for (const auto& entry : response.messages) {
      auto key = messaging::duplicate_key(entry.content, entry.timestamp_ms, entry.from_peer);
      // A message is also known by its id: a text delivered from the
      // peer's queue carries the time it went out, while the peer's copy
      // keeps the time it was written.
      if (known.contains(key) || known_ids.contains(entry.content_id)) continue;
      core::StoredMessageRecord record;
      record.content_id = entry.content_id;
      record.content = entry.content;
      record.timestamp_ms = entry.timestamp_ms;
      record.sender_pubkey = entry.sender_pubkey;
      record.is_outgoing = entry.from_peer;
      if (auto stored = store->store_message(sender, record); !stored) {
        TLOG(WARN, kTarget, "failed to store synced message",
             {{"error", stored.error().to_string()}});
      }
    }
  }
  // Keys in ascending order.
  Json payload = Json::object();
  payload["count"] = response.messages.size();
  payload["peer_pubkey"] = core::to_hex(sender);
  emit("history-synced", payload);
}

void Pump::profile_update(const core::PublicKey& sender, const core::ProfileUpdate& update) {
  const std::string hex = core::to_hex(sender);
  if (update.pubkey != sender) {
    TLOG(WARN, kTarget, "rejecting profile update: pubkey mismatch (spoofing attempt)",
         {{"sender", hex}, {"claimed", core::to_hex(update.pubkey)}});
    return;
  }
  const std::size_t avatar_size = update.avatar ? update.avatar->size() : 0;
  const std::size_t banner_size = update.banner ? update.banner->size() : 0;
  if (avatar_size > kMaxProfilePictureBytes) {
    TLOG(WARN, kTarget, "rejecting oversized avatar",
         {{"peer", hex}, {"avatar_size", avatar_size}});
    return;
  }
  if (banner_size > kMaxProfilePictureBytes) {
    TLOG(WARN, kTarget, "rejecting oversized banner",
         {{"peer", hex}, {"banner_size", banner_size}});
    return;
  }
  TLOG(INFO, kTarget, "received profile update",
       {{"peer", hex},
        {"avatar_size", avatar_size},
        {"banner_size", banner_size},
        {"has_avatar", update.avatar.has_value()},
        {"has_banner", update.banner.has_value()},
        {"status", update.status ? *update.status : std::string()}});
  const bool replaces = update.avatar || update.banner || update.bio;
  if (auto store = state_.storage.get(); store && replaces) {
    if (auto friends = store->load_cached_friends()) {
      auto it = std::find_if(friends->begin(), friends->end(),
                             [&](const core::CachedFriend& f) { return f.pubkey == hex; });
      if (it != friends->end()) {
        if (update.avatar) it->avatar = update.avatar;
        if (update.banner) it->banner = update.banner;
        if (update.bio) it->bio = update.bio;
        if (auto cached = store->cache_friends(*friends)) {
          TLOG(INFO, kTarget, "updated friend profile in cache", {{"peer", hex}});
        } else {
          TLOG(WARN, kTarget, "failed to update friend profile in cache",
               {{"error", cached.error().to_string()}});
        }
      }
    }
  }
  Json payload = Json::object();
  payload["peer_pubkey"] = hex;
  payload["avatar"] = messaging::nullable(update.avatar);
  payload["avatar_mime"] = messaging::nullable(update.avatar_mime);
  payload["banner"] = messaging::nullable(update.banner);
  payload["banner_mime"] = messaging::nullable(update.banner_mime);
  payload["bio"] = messaging::nullable(update.bio);
  payload["status"] = messaging::nullable(update.status);
  payload["updated_at_ms"] = update.updated_at_ms;
  emit("profile-received", payload);
}

void Pump::profile_request(const p2p::PeerId& from) {
  auto identity = state_.identity.get();
  if (!identity) return;
  core::ProfileUpdate update;
  update.pubkey = identity->public_key();
  update.status = "online";
  update.updated_at_ms = messaging::now_ms();
  reply(from, update);
}

void Pump::message_delete(const core::PublicKey& sender, const core::MessageDelete& request) {
  if (auto store = state_.storage.get()) {
    if (auto deleted = store->delete_message(sender, request.content_id, request.timestamp_ms);
        !deleted) {
      TLOG(WARN, kTarget, "failed to delete message from storage",
           {{"error", deleted.error().to_string()}});
    }
  }
  Json payload = Json::object();
  payload["peer_pubkey"] = core::to_hex(sender);
  payload["content_id"] = request.content_id ? Json(core::to_hex(*request.content_id)) : Json();
  payload["timestamp_ms"] = request.timestamp_ms ? Json(*request.timestamp_ms) : Json();
  emit("message-deleted", payload);
}

// What the node says about a tracked send: an acknowledged flush takes its
// entry out of the queue, a failed direct text goes into it, and the page
// hears of every acknowledged message it knows by id.
void Pump::send_outcome(const node::event::SendOutcome& outcome) {
  auto tracked = state_.tracked_sends.write([&](TrackedSends& sends) -> std::optional<TrackedSend> {
    auto it = sends.by_id.find(outcome.correlation_id);
    if (it == sends.by_id.end()) return std::nullopt;
    TrackedSend taken = std::move(it->second);
    sends.by_id.erase(it);
    if (taken.flushed) sends.flushing.erase(messaging::pending_key(*taken.flushed));
    return taken;
  });
  if (!tracked) return;
  auto store = state_.storage.get();
  if (outcome.delivered) {
    const auto& flushed = tracked->flushed;
    if (flushed && store) {
      auto removed = store->remove_pending_entry(*flushed);
      if (!removed) {
        TLOG(WARN, kTarget, "failed to clear pending message",
             {{"error", removed.error().to_string()}});
      }
      // An entry no longer queued was withdrawn by a deletion while it was
      // on its way: it is not kept as sent.
      const bool withdrawn = removed && !*removed;
      if (tracked->content_id && !withdrawn && !messaging::is_queued_delete(*flushed)) {
        messaging::store_delivered_text(state_, *flushed, *tracked->content_id);
      }
    }
    if (tracked->content_id) {
      Json payload = Json::object();
      payload["peer_pubkey"] = tracked->peer_pubkey;
      payload["content_id"] = core::to_hex(*tracked->content_id);
      payload["local_id"] = flushed ? Json(flushed->id) : Json(nullptr);
      if (!messaging::keep_for_hold(state_, tracked->hold, payload)) {
        emit("message-delivered", payload);
      }
    }
    return;
  }
  TLOG(WARN, kTarget, "message not delivered",
       {{"peer", tracked->peer_pubkey}, {"error", outcome.error}});
  if (tracked->requeue && store) {
    if (auto queued = store->store_pending(*tracked->requeue); queued) {
      TLOG(INFO, kTarget, "storing undelivered message as pending",
           {{"peer", tracked->requeue->peer_pubkey_hex}});
    } else {
      TLOG(WARN, kTarget, "failed to store pending message",
           {{"error", queued.error().to_string()}});
    }
  }
}

}  // namespace

bool is_private_address(std::string_view text) {
  for (std::string_view needle :
       {"127.0.0.1", "::1", "0.0.0.0", "::/", "/ip4/192.168.", "/ip4/10."}) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  constexpr std::string_view k172 = "/ip4/172.";
  if (!text.starts_with(k172)) return false;
  const std::string_view rest = text.substr(k172.size());
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 2) return false;
  int octet = 0;
  for (char c : rest.substr(0, dot)) {
    if (c < '0' || c > '9') return false;
    octet = octet * 10 + (c - '0');
  }
  return octet >= 16 && octet <= 31;
}

bool is_relay_address(std::string_view text) {
  return text.find("/p2p-circuit") != std::string_view::npos;
}

asio::awaitable<void> handle_node_event(AppState& state, EventSink& events, node::NodeEvent event) {
  Pump pump(state, events);
  co_await pump.handle(std::move(event));
}

asio::awaitable<void> run_event_pump(AppState& state, EventSink& events,
                                     node::EventReceiver receiver) {
  Pump pump(state, events);
  for (;;) {
    auto event = co_await receiver.receive();
    if (!event) co_return;
    co_await pump.handle(std::move(*event));
  }
}

}  // namespace tavoku::app
