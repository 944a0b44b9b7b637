// The node driver: the one task that owns the host. It takes commands from
// the application and happenings from the host, one at a time, and turns
// them into network actions and events for the application.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "tavoku/core/log.hpp"
#include "tavoku/node/bootstrap_relays.hpp"
#include "tavoku/node/node.hpp"
#include "tavoku/node/protocols.hpp"
#include "tavoku/p2p/util/spawn.hpp"

namespace tavoku::node {
namespace asio = boost::asio;
namespace {

constexpr const char* kLogTarget = "tavoku_core::node";
// How long a stopping node waits for its port mappings to be removed.
constexpr auto kUnmapLimit = std::chrono::seconds(10);

std::string text(const p2p::PeerId& peer) {
  return peer.to_text();
}

const char* connection_type(bool relayed) {
  return relayed ? "relayed" : "direct";
}

// A relay's limit on one circuit, as the logs show it.
std::string limit_text(const std::optional<p2p::relay::Limit>& limit) {
  if (!limit) return "none";
  const std::string duration =
      limit->duration == 0 ? "unlimited" : std::to_string(limit->duration) + " s";
  const std::string data = limit->data == 0 ? "unlimited" : std::to_string(limit->data) + " bytes";
  return duration + ", " + data;
}

// Waits, then dials the relay unless the host is connected to it by then or
// has stopped. Holds no part of the node, which may be gone when it wakes.
p2p::Task<void> redial_relay(std::weak_ptr<p2p::Swarm> host, p2p::PeerId relay,
                             std::vector<p2p::Multiaddr> addresses,
                             std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto swarm = host.lock();
  if (!swarm || swarm->is_shut_down() || swarm->is_connected(relay)) co_return;
  if (auto started = swarm->start_dial(relay, std::move(addresses)); !started) {
    TLOG(WARN, kLogTarget, "failed to dial relay",
         {{"relay_peer_id", text(relay)}, {"e", started.error().to_string()}});
  }
}

p2p::Multiaddr circuit_address(const p2p::Multiaddr& relay_addr) {
  return relay_addr.encapsulate(*p2p::Multiaddr::parse("/p2p-circuit"));
}

}  // namespace

p2p::Task<void> Node::run(std::unique_ptr<Node> node) {
  auto& n = *node;
  auto intake = n.intake_;
  const auto signal = n.swarm_->event_signal();
  p2p::spawn(n.strand_, take_commands(intake, n.commands_, signal), "node command intake");
  for (;;) {
    const bool host_ready = n.members_.has_event(*n.swarm_);
    const bool command_ready = intake->next.has_value();
    if (!command_ready && intake->closed) break;
    if (!host_ready && !command_ready) {
      co_await signal->wait();
      continue;
    }
    // Both ready: a fair coin, so neither side can starve the other.
    const bool take_host = host_ready && (!command_ready || (n.coin_() & 1) == 0);
    if (take_host) {
      if (auto event = n.members_.poll(*n.swarm_)) co_await n.handle_host_event(std::move(*event));
      continue;
    }
    NodeCommand command = std::move(*intake->next);
    intake->next.reset();
    intake->changed.notify_all();
    if (co_await n.handle_command(std::move(command)) == Next::Stop) break;
  }
  TLOG(INFO, kLogTarget, "node shutting down");
  intake->closed = true;
  intake->changed.notify_all();
  n.commands_->close();
  n.swarm_->shutdown();
  if (auto upnp = n.members_.upnp) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(n.strand_, kUnmapLimit);
    co_await (upnp->wait_idle() || limit.async_wait(asio::use_awaitable));
  }
}

// Moves commands from the channel into the one-command slot the loop
// chooses from, so a command is only taken when the loop can handle it.
// It shares nothing with the node but this state: it may outlive it.
p2p::Task<void> Node::take_commands(std::shared_ptr<Intake> intake,
                                    std::shared_ptr<CommandChannel> commands,
                                    p2p::EventSignal signal) {
  for (;;) {
    while (intake->next && !intake->closed)
      co_await intake->changed.wait();
    if (intake->closed) co_return;
    auto [ec, command] = co_await commands->async_receive(asio::as_tuple(asio::use_awaitable));
    if (intake->closed) co_return;
    if (ec || !command) {
      intake->closed = true;
    } else {
      intake->next = std::move(*command);
    }
    signal->notify_all();
    if (intake->closed) co_return;
  }
}

// Callers build the event as a named value first: g++ 12 mishandles class
// temporaries inside a co_await expression.
p2p::Task<void> Node::send_event(NodeEvent event) {
  auto events = events_;
  auto [ec] = co_await events->async_send(boost::system::error_code{}, std::move(event),
                                          asio::as_tuple(asio::use_awaitable));
  if (ec) TLOG(WARN, kLogTarget, "event channel closed, dropping event");
}

p2p::Task<Node::Next> Node::handle_command(NodeCommand command) {
  auto& swarm = *swarm_;
  if (auto* c = std::get_if<command::SendMessage>(&command)) {
    co_await send_message(std::move(*c));
  } else if (auto* c = std::get_if<command::Dial>(&command)) {
    if (swarm.is_connected(c->peer_id)) {
      TLOG(INFO, kLogTarget, "already connected to peer", {{"peer_id", text(c->peer_id)}});
      co_return Next::Continue;
    }
    TLOG(INFO, kLogTarget, "dialing peer", {{"peer_id", text(c->peer_id)}});
    if (auto started = swarm.start_dial(c->peer_id, {}); !started) {
      TLOG(WARN, kLogTarget, "failed to dial peer",
           {{"peer_id", text(c->peer_id)}, {"e", started.error().to_string()}});
    }
  } else if (auto* c = std::get_if<command::DialWithAddresses>(&command)) {
    if (swarm.is_connected(c->peer_id)) {
      TLOG(INFO, kLogTarget, "already connected to peer", {{"peer_id", text(c->peer_id)}});
      co_return Next::Continue;
    }
    TLOG(INFO, kLogTarget, "dialing peer with addresses",
         {{"peer_id", text(c->peer_id)}, {"addr_count", c->addresses.size()}});
    // Remembered for this peer, then dialed exactly.
    swarm.add_known_addresses(c->peer_id, c->addresses);
    for (const auto& address : c->addresses)
      members_.kademlia->add_address(c->peer_id, address);
    if (auto started = swarm.start_dial(c->peer_id, c->addresses); !started) {
      TLOG(WARN, kLogTarget, "failed to dial peer with addresses",
           {{"peer_id", text(c->peer_id)}, {"e", started.error().to_string()}});
    }
  } else if (std::holds_alternative<command::GetListeningAddresses>(command)) {
    auto addresses = swarm.listen_addresses();
    TLOG(INFO, kLogTarget, "reporting listening addresses", {{"count", addresses.size()}});
    NodeEvent out = event::ListeningAddresses{std::move(addresses)};
    co_await send_event(std::move(out));
  } else if (auto* c = std::get_if<command::Subscribe>(&command)) {
    if (auto joined = members_.gossipsub->subscribe(c->topic); !joined) {
      TLOG(WARN, kLogTarget, "failed to subscribe to gossipsub topic",
           {{"e", joined.error().to_string()}});
    }
  } else if (auto* c = std::get_if<command::Publish>(&command)) {
    if (c->data.size() > kMaxPublishBytes) {
      TLOG(WARN, kLogTarget, "dropping oversized gossipsub publish",
           {{"size", c->data.size()}, {"max", kMaxPublishBytes}});
      co_return Next::Continue;
    }
    if (auto published = members_.gossipsub->publish(c->topic, std::move(c->data)); !published) {
      TLOG(WARN, kLogTarget, "failed to publish gossipsub message",
           {{"e", published.error().to_string()}});
    }
  } else if (auto* c = std::get_if<command::PutRecord>(&command)) {
    auto put =
        members_.kademlia->put_record(std::move(c->key), std::move(c->value), kRecordLifetime);
    if (!put) TLOG(WARN, kLogTarget, "failed to put DHT record", {{"e", put.error().to_string()}});
  } else if (auto* c = std::get_if<command::GetRecord>(&command)) {
    if (auto get = members_.kademlia->get_record(std::move(c->key)); !get) {
      TLOG(WARN, kLogTarget, "failed to get DHT record", {{"e", get.error().to_string()}});
    }
  } else if (std::holds_alternative<command::GetConnectedPeers>(command)) {
    auto peers = swarm.connected_peers();
    TLOG(INFO, kLogTarget, "reporting connected peers", {{"count", peers.size()}});
    NodeEvent out = event::ConnectedPeers{std::move(peers)};
    co_await send_event(std::move(out));
  } else if (std::holds_alternative<command::Bootstrap>(command)) {
    bootstrap();
  } else if (auto* c = std::get_if<command::ListenOnRelay>(&command)) {
    listen_on_relay(c->relay_addr, false);
  } else if (std::holds_alternative<command::Shutdown>(command)) {
    co_return Next::Stop;
  }
  co_return Next::Continue;
}

p2p::Task<void> Node::send_message(command::SendMessage message) {
  const auto& peer = message.peer_id;
  const auto correlation = message.correlation_id;
  if (!swarm_->is_connected(peer)) {
    TLOG(WARN, kLogTarget, "cannot send message: peer not connected", {{"peer_id", text(peer)}});
    if (correlation) co_await report_outcome(*correlation, peer, false, "peer not connected");
    co_return;
  }
  if (correlation && tracked_sends_.size() >= max_tracked_sends_) {
    TLOG(WARN, kLogTarget, "cannot send message: too many messages awaiting acknowledgement",
         {{"peer_id", text(peer)}, {"max", max_tracked_sends_}});
    co_await report_outcome(*correlation, peer, false,
                            "too many messages awaiting acknowledgement");
    co_return;
  }
  TLOG(INFO, kLogTarget, "sending message to connected peer", {{"peer_id", text(peer)}});
  auto sent = members_.direct_messages->send_request(peer, std::move(message.data));
  if (!sent) {
    TLOG(WARN, kLogTarget, "cannot send message: peer not connected", {{"peer_id", text(peer)}});
    if (correlation) co_await report_outcome(*correlation, peer, false, sent.error().to_string());
    co_return;
  }
  if (correlation) tracked_sends_.emplace(*sent, *correlation);
}

p2p::Task<void> Node::report_outcome(std::uint64_t correlation_id, p2p::PeerId peer, bool delivered,
                                     std::string error) {
  NodeEvent out = event::SendOutcome{correlation_id, std::move(peer), delivered, std::move(error)};
  co_await send_event(std::move(out));
}

void Node::bootstrap() {
  TLOG(INFO, kLogTarget, "bootstrapping node with well-known peers");
  // The DHT bootstrap needs peers in the routing table; a fresh node has
  // none until it meets some.
  if (auto started = members_.kademlia->bootstrap(); !started) {
    TLOG(WARN, kLogTarget, "Kademlia bootstrap failed", {{"e", started.error().to_string()}});
  }
  for (const auto& relay_addr : bootstrap_relay_addresses()) {
    const auto relay_peer = relay_addr.peer_id();
    if (!relay_peer) {
      TLOG(WARN, kLogTarget, "relay address missing peer ID",
           {{"relay_addr", relay_addr.to_string()}});
      continue;
    }
    TLOG(INFO, kLogTarget, "connecting to relay server",
         {{"relay_addr", relay_addr.to_string()}, {"relay_peer_id", text(*relay_peer)}});
    // Bootstrap may run again; a relay's list stays one entry per address.
    auto& addresses = relays_[*relay_peer];
    if (std::find(addresses.begin(), addresses.end(), relay_addr) == addresses.end()) {
      addresses.push_back(relay_addr);
    }
    std::vector<p2p::Multiaddr> one{relay_addr};
    if (auto started = swarm_->start_dial(*relay_peer, std::move(one)); !started) {
      TLOG(WARN, kLogTarget, "failed to dial relay",
           {{"relay_peer_id", text(*relay_peer)}, {"e", started.error().to_string()}});
    }
  }
}

void Node::listen_on_relay(const p2p::Multiaddr& relay_addr, bool at_connection) {
  const auto listen_addr = circuit_address(relay_addr);
  if (!at_connection) {
    TLOG(INFO, kLogTarget, "listening on relay for incoming connections",
         {{"relay_addr", relay_addr.to_string()}});
  }
  auto listening = swarm_->listen(listen_addr);
  if (!at_connection) {
    if (!listening) {
      TLOG(WARN, kLogTarget, "failed to listen on relay", {{"e", listening.error().to_string()}});
    }
    return;
  }
  if (listening) {
    TLOG(INFO, kLogTarget, "listening on relay for incoming connections",
         {{"listen_addr", listen_addr.to_string()}});
  } else {
    TLOG(WARN, kLogTarget, "failed to listen on relay",
         {{"listen_addr", listen_addr.to_string()}, {"e", listening.error().to_string()}});
  }
}

void Node::redial_relay_later(const p2p::PeerId& relay) {
  const auto addresses = relays_.find(relay);
  if (addresses == relays_.end() || swarm_->is_shut_down()) return;
  if (!relay_redial_due_.insert(relay).second) return;
  auto& wait = relay_backoff_[relay];
  if (wait.count() == 0) wait = relay_redial_first_;
  const auto delay = wait;
  wait = std::min(wait * 2, relay_redial_most_);
  TLOG(INFO, kLogTarget, "relay not connected, dialling it again",
       {{"relay_peer_id", text(relay)}, {"delay_ms", delay.count()}});
  p2p::spawn(strand_, redial_relay(swarm_, relay, addresses->second, delay), "relay redial");
}

p2p::Task<void> Node::handle_host_event(HostEvent event) {
  if (auto* e = std::get_if<p2p::SwarmEvent>(&event)) {
    co_await handle_swarm_event(std::move(*e));
  } else if (auto* e = std::get_if<p2p::identify::Event>(&event)) {
    const auto& received = std::get<p2p::identify::Received>(*e);
    TLOG(DEBUG, kLogTarget, "identify received", {{"peer_id", text(received.peer)}});
    members_.route_identified(received);
  } else if (auto* e = std::get_if<p2p::mdns::Event>(&event)) {
    co_await handle_mdns_event(std::move(*e));
  } else if (auto* e = std::get_if<p2p::kad::Event>(&event)) {
    if (auto* found = std::get_if<p2p::kad::GetRecordResult>(e); found && found->record) {
      NodeEvent out =
          event::DhtRecordFound{std::move(found->record->key), std::move(found->record->value)};
      co_await send_event(std::move(out));
    }
  } else if (auto* e = std::get_if<p2p::gossipsub::Event>(&event)) {
    if (auto* message = std::get_if<p2p::gossipsub::Received>(e)) {
      TLOG(DEBUG, kLogTarget, "gossipsub message",
           {{"propagation_source", text(message->propagation_source)}, {"topic", message->topic}});
      NodeEvent out = event::GossipMessage{std::move(message->source), std::move(message->topic),
                                           std::move(message->data)};
      co_await send_event(std::move(out));
    }
  } else if (auto* e = std::get_if<p2p::request_response::Event>(&event)) {
    if (auto* request = std::get_if<p2p::request_response::InboundRequest>(e)) {
      co_await handle_request(std::move(*request));
    } else if (auto* response = std::get_if<p2p::request_response::OutboundResponse>(e)) {
      if (auto tracked = tracked_sends_.find(response->request_id);
          tracked != tracked_sends_.end()) {
        const auto correlation = tracked->second;
        tracked_sends_.erase(tracked);
        co_await report_outcome(correlation, response->peer, true, {});
      }
    } else if (auto* failure = std::get_if<p2p::request_response::OutboundFailure>(e)) {
      TLOG(WARN, kLogTarget, "direct message not acknowledged",
           {{"peer_id", text(failure->peer)}, {"error", failure->error.to_string()}});
      if (auto tracked = tracked_sends_.find(failure->request_id);
          tracked != tracked_sends_.end()) {
        const auto correlation = tracked->second;
        tracked_sends_.erase(tracked);
        co_await report_outcome(correlation, failure->peer, false, failure->error.to_string());
      }
    }
  } else if (auto* e = std::get_if<p2p::relay::Event>(&event)) {
    handle_relay_event(*e);
  } else if (auto* e = std::get_if<p2p::autonat::Event>(&event)) {
    co_await handle_autonat_event(std::move(*e));
  } else if (auto* e = std::get_if<p2p::dcutr::Event>(&event)) {
    co_await handle_dcutr_event(std::move(*e));
  } else if (auto* e = std::get_if<p2p::upnp::Event>(&event)) {
    co_await handle_upnp_event(std::move(*e));
  }
}

p2p::Task<void> Node::handle_mdns_event(p2p::mdns::Event event) {
  if (auto* e = std::get_if<p2p::mdns::Discovered>(&event)) {
    for (const auto& address : e->addresses) {
      TLOG(INFO, kLogTarget, "mDNS discovered peer",
           {{"peer_id", text(e->peer)}, {"addr", address.to_string()}});
      members_.kademlia->add_address(e->peer, address);
      if (!swarm_->is_connected(e->peer)) {
        std::vector<p2p::Multiaddr> one{address};
        if (auto started = swarm_->start_dial(e->peer, std::move(one)); started) {
          TLOG(INFO, kLogTarget, "dialing mDNS peer", {{"peer_id", text(e->peer)}});
        } else {
          TLOG(WARN, kLogTarget, "failed to dial mDNS peer",
               {{"peer_id", text(e->peer)}, {"e", started.error().to_string()}});
        }
      }
      NodeEvent out = event::PeerDiscovered{e->peer};
      co_await send_event(std::move(out));
    }
  } else if (auto* e = std::get_if<p2p::mdns::Expired>(&event)) {
    TLOG(DEBUG, kLogTarget, "mDNS peer expired", {{"peer_id", text(e->peer)}});
  }
}

void Node::handle_relay_event(const p2p::relay::Event& event) {
  if (const auto* e = std::get_if<p2p::relay::ReservationAccepted>(&event)) {
    // A relay that serves us again starts its back-off afresh; one that
    // takes the connection and drops it keeps waiting longer.
    relay_backoff_.erase(e->relay);
    TLOG(INFO, kLogTarget, "Relay: reservation accepted",
         {{"relay_peer_id", text(e->relay)},
          {"renewal", e->renewal},
          {"limit", limit_text(e->limit)}});
  } else if (const auto* e = std::get_if<p2p::relay::ReservationFailed>(&event)) {
    TLOG(WARN, kLogTarget, "Relay: reservation failed",
         {{"relay_peer_id", text(e->relay)}, {"renewal", e->renewal}, {"e", e->error.to_string()}});
  } else if (const auto* e = std::get_if<p2p::relay::OutboundCircuitEstablished>(&event)) {
    TLOG(INFO, kLogTarget, "Relay: outbound circuit established",
         {{"relay_peer_id", text(e->relay)}, {"limit", limit_text(e->limit)}});
  } else if (const auto* e = std::get_if<p2p::relay::InboundCircuitEstablished>(&event)) {
    TLOG(INFO, kLogTarget, "Relay: inbound circuit established",
         {{"src_peer_id", text(e->source)}, {"limit", limit_text(e->limit)}});
  }
}

p2p::Task<void> Node::handle_autonat_event(p2p::autonat::Event event) {
  using p2p::autonat::Reachability;
  if (auto* e = std::get_if<p2p::autonat::StatusChanged>(&event)) {
    TLOG(INFO, kLogTarget, "AutoNAT status changed",
         {{"old", p2p::autonat::to_string(e->old_status)},
          {"new", p2p::autonat::to_string(e->new_status)}});
    // An address no longer confirmed is no longer advertised.
    if (e->old_status.reachability == Reachability::Public && e->old_status.address &&
        e->old_status.address != e->new_status.address) {
      swarm_->remove_external_address(*e->old_status.address);
    }
    switch (e->new_status.reachability) {
      case Reachability::Public: {
        if (e->new_status.address) {
          const auto& address = *e->new_status.address;
          TLOG(INFO, kLogTarget, "AutoNAT: detected PUBLIC address",
               {{"addr", address.to_string()}});
          swarm_->add_external_address(address);
          NodeEvent found = event::ExternalAddress{address};
          co_await send_event(std::move(found));
        }
        NodeEvent status = event::NatStatus{true};
        co_await send_event(std::move(status));
        break;
      }
      case Reachability::Private: {
        TLOG(INFO, kLogTarget, "AutoNAT: detected PRIVATE NAT - will need relay/hole-punch");
        NodeEvent status = event::NatStatus{false};
        co_await send_event(std::move(status));
        break;
      }
      case Reachability::Unknown:
        TLOG(DEBUG, kLogTarget, "AutoNAT: status unknown");
        break;
    }
  } else if (auto* e = std::get_if<p2p::autonat::OutboundProbe>(&event)) {
    TLOG(DEBUG, kLogTarget, "AutoNAT outbound probe", {{"probe", p2p::autonat::describe(*e)}});
  } else if (auto* e = std::get_if<p2p::autonat::InboundProbe>(&event)) {
    TLOG(DEBUG, kLogTarget, "AutoNAT inbound probe (helping peer)",
         {{"probe", p2p::autonat::describe(*e)}});
  }
}

p2p::Task<void> Node::handle_dcutr_event(p2p::dcutr::Event event) {
  if (auto* e = std::get_if<p2p::dcutr::UpgradeSucceeded>(&event)) {
    TLOG(INFO, kLogTarget, "DCUtR: upgraded to DIRECT connection (hole punch success)",
         {{"peer_id", text(e->peer)}});
    NodeEvent out = event::ConnectionUpgraded{e->peer};
    co_await send_event(std::move(out));
  } else if (auto* e = std::get_if<p2p::dcutr::UpgradeFailed>(&event)) {
    TLOG(WARN, kLogTarget, "DCUtR: direct upgrade failed, staying on relay",
         {{"peer_id", text(e->peer)}, {"error", e->error}});
  }
}

p2p::Task<void> Node::handle_upnp_event(p2p::upnp::Event event) {
  if (auto* e = std::get_if<p2p::upnp::NewExternalAddress>(&event)) {
    TLOG(INFO, kLogTarget, "UPnP: port mapped, external address available",
         {{"addr", e->address.to_string()}});
    swarm_->add_external_address(e->address);
    NodeEvent out = event::ExternalAddress{e->address};
    co_await send_event(std::move(out));
  } else if (auto* e = std::get_if<p2p::upnp::MappingExpired>(&event)) {
    TLOG(INFO, kLogTarget, "UPnP: port mapping expired, will renew",
         {{"addr", e->address.to_string()}});
    swarm_->remove_external_address(e->address);
  } else if (auto* e = std::get_if<p2p::upnp::MappingRemoved>(&event)) {
    TLOG(DEBUG, kLogTarget, "UPnP: port mapping removed", {{"addr", e->address.to_string()}});
    swarm_->remove_external_address(e->address);
  } else if (std::holds_alternative<p2p::upnp::NoGateway>(event)) {
    TLOG(DEBUG, kLogTarget, "UPnP: no gateway found (router may not support UPnP)");
  } else if (std::holds_alternative<p2p::upnp::GatewayNotRoutable>(event)) {
    TLOG(DEBUG, kLogTarget, "UPnP: gateway not routable");
  }
}

p2p::Task<void> Node::handle_swarm_event(p2p::SwarmEvent event) {
  if (auto* e = std::get_if<p2p::NewListenAddr>(&event)) {
    TLOG(INFO, kLogTarget, "listening", {{"address", e->address.to_string()}});
    NodeEvent out = event::ListeningOn{e->address};
    co_await send_event(std::move(out));
  } else if (auto* e = std::get_if<p2p::ConnectionEstablished>(&event)) {
    const std::size_t count = ++connection_counts_[e->peer];
    TLOG(DEBUG, kLogTarget, "connection established",
         {{"peer_id", text(e->peer)},
          {"count", count},
          {"connection_type", connection_type(e->relayed)},
          {"remote_address", e->remote_address.to_string()}});
    relay_redial_due_.erase(e->peer);
    if (count != 1) co_return;
    TLOG(INFO, kLogTarget, "peer connected",
         {{"peer_id", text(e->peer)}, {"connection_type", connection_type(e->relayed)}});
    NodeEvent out = event::PeerConnected{e->peer, e->relayed};
    co_await send_event(std::move(out));
    if (auto relay = relays_.find(e->peer); relay != relays_.end()) {
      TLOG(INFO, kLogTarget, "relay connected, requesting reservation",
           {{"peer_id", text(e->peer)}});
      const auto addresses = relay->second;
      for (const auto& address : addresses)
        listen_on_relay(address, true);
    }
  } else if (auto* e = std::get_if<p2p::ConnectionClosed>(&event)) {
    auto it = connection_counts_.find(e->peer);
    const std::size_t count = it == connection_counts_.end() || it->second == 0 ? 0 : --it->second;
    TLOG(DEBUG, kLogTarget, "connection closed",
         {{"peer_id", text(e->peer)}, {"count", count}, {"cause", e->cause}});
    if (count != 0) co_return;
    if (it != connection_counts_.end()) connection_counts_.erase(it);
    TLOG(INFO, kLogTarget, "peer disconnected", {{"peer_id", text(e->peer)}});
    // Without its relays the node cannot be reached from behind a NAT.
    redial_relay_later(e->peer);
    NodeEvent out = event::PeerDisconnected{e->peer};
    co_await send_event(std::move(out));
  } else if (auto* e = std::get_if<p2p::OutgoingConnectionError>(&event)) {
    TLOG(WARN, kLogTarget, "outgoing connection error",
         {{"peer_id", e->peer ? text(*e->peer) : std::string("unknown")}, {"error", e->error}});
    if (e->peer && relays_.contains(*e->peer) && !swarm_->is_connected(*e->peer)) {
      relay_redial_due_.erase(*e->peer);
      redial_relay_later(*e->peer);
    }
  }
}

p2p::Task<void> Node::handle_request(p2p::request_response::InboundRequest request) {
  if (request.size > kMaxMessageBytes) {
    // Read to its end without being kept; acknowledged all the same.
    const std::string warning =
        "dropping oversized direct message: " + std::to_string(request.size) + " bytes (max " +
        std::to_string(kMaxMessageBytes) + ")";
    TLOG(WARN, kLogTarget, warning);
  } else {
    TLOG(DEBUG, kLogTarget, "request-response message received", {{"peer", text(request.peer)}});
    NodeEvent out = event::MessageReceived{request.peer, std::move(request.data)};
    co_await send_event(std::move(out));
  }
  request.channel.respond({});
}

}  // namespace tavoku::node
