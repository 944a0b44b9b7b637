#include "peer_commands.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "tavoku/core/hex.hpp"
#include "tavoku/core/identity.hpp"
#include "tavoku/node/node.hpp"
#include "tavoku/p2p/protocols/identify.hpp"
#include "tavoku/p2p/protocols/ping.hpp"
#include "tavoku/p2p/protocols/relay/relay_client.hpp"
#include "tavoku/p2p/swarm/swarm.hpp"

namespace tavoku::tools::peer {
namespace asio = boost::asio;
using nlohmann::json;

namespace {

// One JSON object per line, flushed at once so a reading process sees it.
void print(const json& object) {
  const std::string line = object.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void print_error(const std::string& error) {
  json out;
  out["event"] = "error";
  out["error"] = error;
  print(out);
}

// The node as the program composes it. The listen command runs its driver
// and prints the node's events; send and identify use its host directly,
// because they need what the driver does not report (the acknowledgement,
// the peer's identify record).
struct Host {
  std::unique_ptr<node::Node> node;
  std::optional<node::CommandSender> commands;
  std::optional<node::EventReceiver> events;
  std::shared_ptr<p2p::Swarm> swarm;
  std::shared_ptr<p2p::identify::Behaviour> identify;
  std::shared_ptr<p2p::request_response::Behaviour> direct_messages;
  std::shared_ptr<p2p::relay::RelayClient> relay;
};

std::optional<Host> make_host(asio::io_context& io, const Options& options) {
  std::shared_ptr<core::Identity> identity;
  if (options.seed) {
    identity = std::make_shared<core::Identity>(
        core::Identity::from_secret(core::SecretBytes<32>(*options.seed)));
  } else {
    identity = std::make_shared<core::Identity>(core::Identity::generate());
  }
  auto created = node::Node::create(io.get_executor(), std::move(identity));
  if (!created) {
    print_error(created.error().to_string());
    return std::nullopt;
  }
  Host host;
  host.swarm = created->node->swarm();
  // Until the node composes the relay client itself, this tool adds it, so
  // it can listen through relays and dial /p2p-circuit addresses.
  host.relay = std::make_shared<p2p::relay::RelayClient>();
  host.swarm->add_behaviour(host.relay);
  host.swarm->add_transport(host.relay->transport());
  host.identify = created->node->members().identify;
  host.direct_messages = created->node->members().direct_messages;
  host.node = std::move(created->node);
  host.commands.emplace(std::move(created->commands));
  host.events.emplace(std::move(created->events));
  return host;
}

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

// Ends when standard input reaches its end (or cannot be watched at all,
// which leaves only the signals).
asio::awaitable<void> wait_for_stdin_end(asio::io_context& io) {
  asio::posix::stream_descriptor input(io);
  boost::system::error_code ec;
  input.assign(::dup(STDIN_FILENO), ec);
  if (ec) {
    asio::steady_timer forever(io, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  char buffer[256];
  for (;;) {
    auto [read_ec, n] =
        co_await input.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (read_ec) co_return;
  }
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
  for (const auto& text : listen) {
    auto address = p2p::Multiaddr::parse(text);
    auto listening =
        address ? host.swarm->listen(*address)
                : p2p::Result<std::vector<p2p::Multiaddr>>(std::unexpected(address.error()));
    if (!listening) {
      print_error(listening.error().to_string());
      co_return 1;
    }
  }

  // The driver and the printer run on their own; this coroutine waits for
  // the end: a signal, or standard input closing.
  const auto strand = host.node->strand();
  asio::co_spawn(strand, node::Node::run(std::move(host.node)), asio::detached);
  asio::co_spawn(io, print_events(*host.events, host.swarm->local_peer_id()), asio::detached);
  bool stop = false;
  p2p::Notifier stopped(io.get_executor());
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (ec) return;
    stop = true;
    stopped.notify_all();
  });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await wait_for_stdin_end(io);
        stop = true;
        stopped.notify_all();
      },
      asio::detached);
  while (!stop)
    co_await stopped.wait();
  signals.cancel();
  host.commands->try_send(node::command::Shutdown{});
  co_return 0;
}

}  // namespace

asio::awaitable<int> run(asio::io_context& io, Options options) {
  auto host = make_host(io, options);
  if (!host) co_return 1;
  if (options.command == "send") co_return co_await run_send(*host, options);
  if (options.command == "identify") co_return co_await run_identify(*host, options);
  co_return co_await run_listen(io, *host, options);
}

}  // namespace tavoku::tools::peer
