#include "peer_commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "peer_common.hpp"
#include "tavoku/core/hex.hpp"
#include "tavoku/core/identity.hpp"
#include "tavoku/node/node.hpp"
#include "tavoku/p2p/protocols/autonat.hpp"
#include "tavoku/p2p/protocols/identify.hpp"
#include "tavoku/p2p/protocols/ping.hpp"
#include "tavoku/p2p/protocols/relay/relay_client.hpp"
#include "tavoku/p2p/protocols/upnp.hpp"
#include "tavoku/p2p/swarm/swarm.hpp"
#include "tavoku/p2p/util/deadline.hpp"

namespace tavoku::tools::peer {
namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Dials the --to address, which must name the peer.
asio::awaitable<p2p::Result<std::shared_ptr<p2p::Connection>>> dial_target(Host& host,
                                                                           const Options& options) {
  auto address = p2p::Multiaddr::parse(options.to);
  if (!address) co_return std::unexpected(address.error());
  if (!address->peer_id()) {
    co_return p2p::fail(p2p::Errc::InvalidArgument, "--to must end in /p2p/<peer id>");
  }
  std::vector<p2p::Multiaddr> addresses{*address};
  co_return co_await host.swarm->dial(address->peer_id(), std::move(addresses));
}

asio::awaitable<int> run_send(Host& host, const Options& options) {
  auto connection = co_await dial_target(host, options);
  if (!connection) {
    print_error(connection.error().to_string());
    co_return 1;
  }
  auto response = co_await host.direct_messages->request(*connection, options.data);
  host.swarm->shutdown();
  if (!response) {
    print_error(response.error().to_string());
    co_return 1;
  }
  json out;
  out["event"] = "ack";
  out["peer_id"] = (*connection)->peer().to_text();
  print(out);
  co_return 0;
}

asio::awaitable<int> run_identify(Host& host, const Options& options) {
  auto connection = co_await dial_target(host, options);
  if (!connection) {
    print_error(connection.error().to_string());
    co_return 1;
  }
  auto info = co_await host.identify->remote_info(*connection);
  host.swarm->shutdown();
  if (!info) {
    print_error(info.error().to_string());
    co_return 1;
  }
  json out;
  out["protocol_version"] = info->protocol_version;
  out["agent_version"] = info->agent_version;
  out["protocols"] = info->protocols;
  json addrs = json::array();
  for (const auto& addr : info->listen_addrs)
    addrs.push_back(addr.to_string());
  out["listen_addrs"] = addrs;
  out["observed_addr"] =
      info->observed_addr ? json(info->observed_addr->to_string()) : json(nullptr);
  print(out);
  co_return 0;
}

// Prints the node's events; the node acknowledges every direct message.
asio::awaitable<void> print_events(node::EventReceiver& events, p2p::PeerId self) {
  for (;;) {
    auto event = co_await events.receive();
    if (!event) co_return;
    json out;
    if (auto* e = std::get_if<node::event::ListeningOn>(&*event)) {
      if (e->address.has(p2p::Protocol::P2pCircuit)) {
        // Reachable through a relay: the address others dial, with our id.
        json reserved;
        reserved["event"] = "reserved";
        reserved["address"] = e->address.with_peer_id(self).to_string();
        print(reserved);
      }
      out["event"] = "listening";
      out["address"] = e->address.to_string();
    } else if (auto* e = std::get_if<node::event::PeerConnected>(&*event)) {
      out["event"] = "connected";
      out["peer_id"] = e->peer_id.to_text();
    } else if (auto* e = std::get_if<node::event::PeerDisconnected>(&*event)) {
      out["event"] = "disconnected";
      out["peer_id"] = e->peer_id.to_text();
    } else if (auto* e = std::get_if<node::event::GossipMessage>(&*event)) {
      out["event"] = "message";
      out["topic"] = e->topic;
      out["source"] = e->source ? json(e->source->to_text()) : json(nullptr);
      put_bytes(out, "data", e->data);
    } else if (auto* e = std::get_if<node::event::MessageReceived>(&*event)) {
      out["event"] = "request";
      out["peer_id"] = e->peer_id.to_text();
      out["size"] = e->data.size();
      out["data_hex"] = core::to_hex(e->data);
    } else {
      continue;
    }
    print(out);
  }
}

asio::awaitable<int> run_listen(asio::io_context& io, Host& host, const Options& options) {
  json id;
  id["event"] = "peer_id";
  id["peer_id"] = host.swarm->local_peer_id().to_text();
  print(id);
  if (options.listen.empty() && options.relay.empty()) {
    if (auto listening = host.node->listen(); !listening) {
      print_error(listening.error().to_string());
      co_return 1;
    }
  }
  std::vector<std::string> listen = options.listen;
  if (!options.relay.empty()) listen.push_back(options.relay + "/p2p-circuit");
  if (!listen_on(*host.swarm, listen)) co_return 1;
  for (const auto& topic : options.topics)
    host.commands->try_send(node::command::Subscribe{topic});

  // The driver and the printer run on their own; this coroutine waits for
  // the end: a signal, or standard input closing.
  const auto strand = host.node->strand();
  asio::co_spawn(strand, node::Node::run(std::move(host.node)), asio::detached);
  asio::co_spawn(io, print_events(*host.events, host.swarm->local_peer_id()), asio::detached);
  co_await wait_for_stop(io);
  host.commands->try_send(node::command::Shutdown{});
  co_return 0;
}

json upnp_event_json(const p2p::upnp::Event& event) {
  namespace upnp = p2p::upnp;
  json out;
  if (const auto* e = std::get_if<upnp::NewExternalAddress>(&event)) {
    out["event"] = "new_external_address";
    out["address"] = e->address.to_string();
  } else if (const auto* e = std::get_if<upnp::MappingExpired>(&event)) {
    out["event"] = "mapping_expired";
    out["address"] = e->address.to_string();
  } else if (const auto* e = std::get_if<upnp::MappingRemoved>(&event)) {
    out["event"] = "mapping_removed";
    out["address"] = e->address.to_string();
  } else if (const auto* e = std::get_if<upnp::NoGateway>(&event)) {
    out["event"] = "no_gateway";
    out["reason"] = e->reason;
  } else if (const auto* e = std::get_if<upnp::GatewayNotRoutable>(&event)) {
    out["event"] = "gateway_not_routable";
    out["external_ip"] = e->external_ip;
  }
  return out;
}

// A bare host with only TCP and UPnP: listens, prints its listen addresses
// and every UPnP event, and at the end shuts down, which removes the
// mappings, waiting for that a bounded time.
asio::awaitable<int> run_upnp(asio::io_context& io, const Options& options) {
  constexpr auto kRemovalLimit = std::chrono::seconds(30);
  auto swarm = p2p::Swarm::create(io.get_executor(), p2p::Keypair(make_identity(options)));
  swarm->add_transport(p2p::make_tcp_transport(*swarm));
  p2p::upnp::Config config;
  config.lease = options.lease;
  config.discovery_wait = options.discovery_wait;
  config.scope.documentation_is_global = options.documentation_is_global;
  auto upnp = std::make_shared<p2p::upnp::Behaviour>(std::move(config));
  swarm->add_behaviour(upnp);

  json id;
  id["event"] = "peer_id";
  id["peer_id"] = swarm->local_peer_id().to_text();
  print(id);
  std::vector<std::string> listen = options.listen;
  if (listen.empty()) listen.emplace_back("/ip4/0.0.0.0/tcp/0");
  if (!listen_on(*swarm, listen)) co_return 1;

  bool stop = false;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  p2p::Notifier woken(io.get_executor());
  stop_on_signal_or_stdin_end(io, signals, stop, woken);
  // The loop waits on the host's events; a stop wakes it the same way.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (!stop)
          co_await woken.wait();
        swarm->event_signal()->notify_all();
      },
      asio::detached);
  while (!stop) {
    if (auto event = swarm->poll_event()) {
      if (const auto* e = std::get_if<p2p::NewListenAddr>(&*event)) {
        json out;
        out["event"] = "listening";
        out["address"] = e->address.to_string();
        print(out);
      }
    } else if (auto upnp_event = upnp->poll_event()) {
      print(upnp_event_json(*upnp_event));
    } else {
      co_await swarm->wait_for_events();
    }
  }
  signals.cancel();

  swarm->shutdown();
  bool idle = false;
  bool late = false;
  p2p::Notifier finished(io.get_executor());
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await upnp->wait_idle();
        idle = true;
        finished.notify_all();
      },
      asio::detached);
  {
    p2p::Deadline limit(io.get_executor(), kRemovalLimit, [&] {
      late = true;
      finished.notify_all();
    });
    while (!idle && !late)
      co_await finished.wait();
  }
  json out;
  out["event"] = "stopped";
  out["mappings_removed"] = idle;
  print(out);
  co_return idle ? 0 : 1;
}

std::string_view reachability_name(p2p::autonat::Reachability reachability) {
  switch (reachability) {
    case p2p::autonat::Reachability::Public:
      return "public";
    case p2p::autonat::Reachability::Private:
      return "private";
    case p2p::autonat::Reachability::Unknown:
      break;
  }
  return "unknown";
}

void print_autonat_event(const p2p::autonat::Event& event) {
  json out;
  if (const auto* changed = std::get_if<p2p::autonat::StatusChanged>(&event)) {
    out["event"] = "autonat_status";
    out["old"] = reachability_name(changed->old_status.reachability);
    out["new"] = reachability_name(changed->new_status.reachability);
    out["address"] = nullable(changed->new_status.address);
  } else if (const auto* probe = std::get_if<p2p::autonat::OutboundProbe>(&event)) {
    out["event"] = "autonat_probe";
    out["direction"] = "outbound";
    out["probe"] = probe->id;
    out["server"] = probe->server ? json(probe->server->to_text()) : json(nullptr);
    out["addresses"] = texts(probe->addresses);
    out["result"] = p2p::autonat::to_string(probe->result);
    out["address"] = nullable(probe->address);
    out["error"] = probe->error;
  } else if (const auto* served = std::get_if<p2p::autonat::InboundProbe>(&event)) {
    out["event"] = "autonat_probe";
    out["direction"] = "inbound";
    out["probe"] = served->id;
    out["peer_id"] = served->peer.to_text();
    out["addresses"] = texts(served->addresses);
    out["status"] = p2p::autonat::to_string(served->status);
    out["address"] = nullable(served->address);
    out["error"] = served->error;
  }
  print(out);
}

// A bare host (TCP, identify, ping, AutoNAT) that connects to the given
// servers and prints its AutoNAT events and connections until stopped. The
// node does not compose AutoNAT yet, so this host is built here.
asio::awaitable<int> run_autonat(asio::io_context& io, const Options& options) {
  auto swarm = p2p::Swarm::create(io.get_executor(), p2p::Keypair(make_identity(options)));
  swarm->add_transport(p2p::make_tcp_transport(*swarm));
  p2p::autonat::Config config;
  if (options.probe_interval_ms) {
    const auto interval = std::chrono::milliseconds(*options.probe_interval_ms);
    config.boot_delay = interval;
    config.retry_interval = interval;
    config.refresh_interval = interval;
  }
  config.scope.loopback_is_global = options.scope == "loopback";
  config.scope.documentation_is_global = options.scope == "documentation";
  auto identify = std::make_shared<p2p::identify::Behaviour>();
  auto autonat = std::make_shared<p2p::autonat::Behaviour>(config);
  swarm->add_behaviour(identify);
  swarm->add_behaviour(std::make_shared<p2p::ping::Behaviour>());
  swarm->add_behaviour(autonat);

  json id;
  id["event"] = "peer_id";
  id["peer_id"] = swarm->local_peer_id().to_text();
  print(id);
  if (!listen_on(*swarm, options.listen)) co_return 1;
  for (const auto& text : options.external) {
    auto address = p2p::Multiaddr::parse(text);
    if (!address) {
      print_error(address.error().to_string());
      co_return 1;
    }
    swarm->add_external_address(*address);
  }

  asio::co_spawn(
      io,
      [swarm, identify, autonat]() -> asio::awaitable<void> {
        for (;;) {
          bool any = false;
          while (auto event = swarm->poll_event()) {
            any = true;
            json out;
            if (auto* e = std::get_if<p2p::NewListenAddr>(&*event)) {
              out["event"] = "listening";
              out["address"] = e->address.to_string();
            } else if (auto* e = std::get_if<p2p::ConnectionEstablished>(&*event)) {
              if (e->connections_to_peer != 1) continue;
              out["event"] = "connected";
              out["peer_id"] = e->peer.to_text();
            } else if (auto* e = std::get_if<p2p::OutgoingConnectionError>(&*event)) {
              out["event"] = "dial_error";
              out["peer_id"] = e->peer ? json(e->peer->to_text()) : json(nullptr);
              out["error"] = e->error;
            } else {
              continue;
            }
            print(out);
          }
          while (identify->poll_event())
            any = true;
          while (auto event = autonat->poll_event()) {
            any = true;
            print_autonat_event(*event);
          }
          if (swarm->is_shut_down()) co_return;
          if (!any) co_await swarm->wait_for_events();
        }
      },
      asio::detached);
  for (const auto& text : options.dial) {
    auto address = p2p::Multiaddr::parse(text);
    if (!address || !address->peer_id()) {
      print_error("--dial takes MULTIADDR/p2p/PEER: " + text);
      continue;
    }
    std::vector<p2p::Multiaddr> addresses{*address};
    if (auto started = swarm->start_dial(address->peer_id(), std::move(addresses)); !started) {
      print_error(started.error().to_string());
    }
  }
  co_await wait_for_stop(io);
  swarm->shutdown();
  co_return 0;
}

}  // namespace

asio::awaitable<int> run(asio::io_context& io, Options options) {
  if (options.command == "upnp") co_return co_await run_upnp(io, options);
  if (options.command == "autonat") co_return co_await run_autonat(io, options);
  if (options.command == "kad-put" || options.command == "kad-get") {
    co_return co_await run_kad(io, options);
  }
  if (options.command == "gossip-sub" || options.command == "gossip-pub") {
    co_return co_await run_gossip(io, options);
  }
  if (options.command == "mdns") co_return co_await run_mdns(io, options);
  auto host = make_host(io, options);
  if (!host) co_return 1;
  if (options.command == "send") co_return co_await run_send(*host, options);
  if (options.command == "identify") co_return co_await run_identify(*host, options);
  co_return co_await run_listen(io, *host, options);
}

}  // namespace tavoku::tools::peer
