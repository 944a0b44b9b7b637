// Bringing the network side to life, and reaching a friend: the node, the
// store, the session manager and the two background tasks start here.

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>

#include "event_pump.hpp"
#include "messaging.hpp"
#include "tavoku/app/startup.hpp"
#include "tavoku/core/hex.hpp"
#include "tavoku/core/log.hpp"
#include "tavoku/node/bootstrap_relays.hpp"

namespace tavoku::app {
namespace {

namespace asio = boost::asio;
using messaging::kTarget;

// The store's key: the one the registry handed over when it is usable,
// else the one derived from the identity.
core::StorageKey choose_storage_key(AppState& state, const core::Identity& identity) {
  const auto text = state.storage_key_hex.get();
  if (text) {
    if (auto bytes = core::from_hex_array<32>(*text)) {
      TLOG(INFO, kTarget, "using server-provided storage key");
      core::StorageKey key{core::ByteView(*bytes)};
      sodium_memzero(bytes->data(), bytes->size());
      return key;
    }
    TLOG(WARN, kTarget, "invalid server storage key, falling back to derived key");
  } else {
    TLOG(INFO, kTarget, "no server storage key, using derived key");
  }
  return core::derive_storage_key(identity.secret_seed());
}

asio::awaitable<CommandResult> start_p2p_node(CommandContext& ctx, Json) {
  AppState& state = ctx.state;
  auto identity = state.identity.get();
  if (!identity) co_return command_error("no identity loaded");
  if (state.node_commands.get() || state.node_starting.exchange(true)) {
    co_return command_error("node already running");
  }
  auto created = node::Node::create(ctx.runtime.context().get_executor(), identity);
  if (!created) {
    state.node_starting = false;
    co_return command_error(created.error().to_string());
  }
  const std::string peer_id = created->peer_id.to_text();
  state.local_peer_id.set(peer_id);
  if (auto listening = created->node->listen(); !listening) {
    state.node_starting = false;
    co_return command_error(listening.error().to_string());
  }
  const node::CommandSender sender = created->commands;
  state.node_commands.set(sender);
  state.dm_manager.set(std::make_shared<core::DmManager>(identity));

  const auto path = user_store_path(identity->public_key());
  auto key = choose_storage_key(state, *identity);
  if (auto store = core::MessageStore::open(path, std::move(key))) {
    state.storage.set(std::make_shared<core::MessageStore>(std::move(*store)));
    TLOG(INFO, kTarget, "encrypted message storage opened for user", {{"path", path.string()}});
  } else {
    TLOG(WARN, kTarget, "failed to open message storage, messages won't persist",
         {{"error", store.error().to_string()}});
  }
  TLOG(INFO, kTarget, "P2P node started", {{"peer_id", peer_id}});

  const auto strand = created->node->strand();
  auto finished = std::make_shared<std::promise<void>>();
  state.node_finished.set(finished->get_future().share());
  asio::co_spawn(strand, node::Node::run(std::move(created->node)),
                 [finished](const std::exception_ptr&) { finished->set_value(); });

  node::NodeCommand bootstrap = node::command::Bootstrap{};
  if (co_await sender.send(std::move(bootstrap))) {
    TLOG(INFO, kTarget, "bootstrapping node for NAT traversal");
  } else {
    TLOG(WARN, kTarget, "failed to send bootstrap command: the node has stopped");
  }
  // The pump decrypts, stores (each write waits for the disk) and writes
  // out whatever arrives, files of 50 MiB included: it runs on the worker
  // pool, so none of that holds up the node or the page's commands.
  asio::co_spawn(ctx.runtime.worker(),
                 run_event_pump(state, ctx.events, std::move(created->events)), asio::detached);
  co_return Json(peer_id);
}

bool is_connected(AppState& state, const std::string& peer_id) {
  return state.connected_peers.read([&](const auto& peers) { return peers.contains(peer_id); });
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// The relay circuit address through which the peer may be reachable: the
// first relay speaking QUIC, else the first relay.
std::optional<p2p::Multiaddr> relay_circuit_for(const p2p::PeerId& peer) {
  const auto relays = node::bootstrap_relay_addresses();
  if (relays.empty()) return std::nullopt;
  const p2p::Multiaddr* chosen = &relays.front();
  for (const auto& relay : relays) {
    if (relay.to_string().find("quic") != std::string::npos) {
      chosen = &relay;
      break;
    }
  }
  auto circuit = p2p::Multiaddr::parse(chosen->to_string() + "/p2p-circuit/p2p/" + peer.to_text());
  if (!circuit) return std::nullopt;
  return *circuit;
}

std::vector<p2p::Multiaddr> parse_addresses(const std::string& json_text) {
  std::vector<p2p::Multiaddr> out;
  const Json parsed = Json::parse(json_text, nullptr, false);
  std::string problem;
  if (parsed.is_discarded()) {
    problem = "not valid JSON";
  } else if (!parsed.is_array()) {
    problem = "expected an array of strings";
  } else {
    for (const auto& item : parsed) {
      if (!item.is_string()) {
        problem = "expected an array of strings";
        break;
      }
    }
  }
  if (!problem.empty()) {
    TLOG(WARN, kTarget, "failed to parse addresses JSON", {{"error", problem}});
    return out;
  }
  for (const auto& item : parsed) {
    if (auto address = p2p::Multiaddr::parse(item.get_ref<const std::string&>())) {
      out.push_back(std::move(*address));
    }
  }
  return out;
}

asio::awaitable<CommandResult> connect_to_peer(CommandContext& ctx, Json args) {
  AppState& state = ctx.state;
  const std::string peer_hex = args.at("peerPubkeyHex").get<std::string>();
  const bool has_addresses = args.contains("addressesJson") && args["addressesJson"].is_string();
  TLOG(INFO, kTarget, "connect_to_peer called",
       {{"peer", peer_hex}, {"has_addresses", has_addresses}});
  auto peer_key = messaging::decode_peer(peer_hex);
  if (!peer_key) co_return command_error(peer_key.error());

  std::optional<p2p::PeerId> peer;
  if (args.contains("peerIdStr") && args["peerIdStr"].is_string()) {
    const auto& text = args["peerIdStr"].get_ref<const std::string&>();
    peer = p2p::PeerId::from_text(text);
    if (!peer) co_return command_error("invalid peer id: not a valid base58 peer identifier");
    state.peer_ids.write([&](PeerIdBook& ids) { ids.set(peer_hex, peer->to_text()); });
  } else {
    peer = messaging::known_peer(state, peer_hex);
    if (!peer) co_return command_error("peer not yet discovered - need peer_id");
  }
  const std::string peer_text = peer->to_text();

  std::vector<p2p::Multiaddr> addresses;
  if (has_addresses) addresses = parse_addresses(args["addressesJson"].get<std::string>());

  const bool connected = is_connected(state, peer_text);
  auto sender = messaging::node_sender(state);
  if (!sender) co_return command_error("node not started");

  if (!connected) {
    if (auto circuit = relay_circuit_for(*peer)) addresses.push_back(std::move(*circuit));
    if (!addresses.empty()) {
      TLOG(INFO, kTarget, "dialing peer with addresses (including relay)",
           {{"peer_id", peer_text}, {"addr_count", addresses.size()}});
      if (!sender->try_send(node::command::DialWithAddresses{*peer, std::move(addresses)})) {
        co_return command_error("failed to dial with addresses: " +
                                std::string(messaging::kQueueRefused));
      }
    } else {
      TLOG(INFO, kTarget, "dialing peer without addresses (LAN only)", {{"peer_id", peer_text}});
      if (!sender->try_send(node::command::Dial{*peer})) {
        co_return command_error("failed to dial: " + std::string(messaging::kQueueRefused));
      }
    }
    co_await sleep_for(std::chrono::milliseconds(500));
    if (!is_connected(state, peer_text)) co_await sleep_for(std::chrono::seconds(2));
  }

  const auto session = state.dm_manager.read(
      [&](const std::shared_ptr<core::DmManager>& manager) -> std::optional<bool> {
        if (!manager) return std::nullopt;
        const auto* conversation = manager->get_conversation(*peer_key);
        return conversation != nullptr && conversation->session_key.has_value();
      });
  if (session && *session) {
    TLOG(INFO, kTarget, "session already exists, skipping key exchange", {{"peer_id", peer_text}});
    co_return Json("session already established");
  }
  if (!session) co_return command_error("DM manager not initialized");

  auto init = state.dm_manager.write(
      [&](const std::shared_ptr<core::DmManager>& manager) -> std::optional<core::KeyExchangeInit> {
        if (!manager) return std::nullopt;
        return manager->initiate_key_exchange(*peer_key);
      });
  if (!init) co_return command_error("DM manager not initialized");
  auto identity = state.identity.get();
  if (!identity) co_return command_error("no identity");
  auto envelope = messaging::sealed(*init, *identity);
  TLOG(INFO, kTarget, "sending key exchange init", {{"peer_id", peer_text}});
  if (!messaging::queue_send(state, *sender, *peer, std::move(envelope))) {
    co_return command_error("failed to send key exchange: " +
                            std::string(messaging::kQueueRefused));
  }
  co_return Json("key exchange initiated");
}

CommandResult get_local_peer_id(CommandContext& ctx, const Json&) {
  auto id = ctx.state.local_peer_id.get();
  if (!id) return nullptr;
  return *id;
}

CommandResult get_listening_addresses(CommandContext& ctx, const Json&) {
  return Json(ctx.state.listening_addresses.get());
}

}  // namespace

void add_node_commands(CommandTable& table) {
  table.add({"start_p2p_node", {}, AsyncHandler(start_p2p_node)});
  table.add({"connect_to_peer",
             {{"peerPubkeyHex", ArgType::Text},
              {"peerIdStr", ArgType::TextOrNull},
              {"addressesJson", ArgType::TextOrNull}},
             AsyncHandler(connect_to_peer)});
  table.add({"get_local_peer_id", {}, SyncHandler(get_local_peer_id)});
  table.add({"get_listening_addresses", {}, SyncHandler(get_listening_addresses)});
}

void stop_node(AppState& state, std::chrono::milliseconds limit) {
  const auto sender = state.node_commands.read([](const auto& s) { return s; });
  const auto finished = state.node_finished.read([](const auto& f) { return f; });
  if (!sender || !finished) return;
  if (!sender->try_send(node::command::Shutdown{})) {
    TLOG(WARN, kTarget, "could not ask the node to stop: its command queue is full");
  }
  if (finished->wait_for(limit) != std::future_status::ready) {
    TLOG(WARN, kTarget, "the node did not stop in time");
  }
}

}  // namespace tavoku::app
