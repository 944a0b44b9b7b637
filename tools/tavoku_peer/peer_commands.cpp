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
#include "tavoku/node/protocols.hpp"
#include "tavoku/p2p/protocols/identify.hpp"
#include "tavoku/p2p/protocols/ping.hpp"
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

struct Host {
  std::shared_ptr<p2p::Swarm> swarm;
  std::shared_ptr<p2p::identify::Behaviour> identify;
  std::shared_ptr<p2p::request_response::Behaviour> direct_messages;
};

Host make_host(asio::io_context& io, const Options& options) {
  std::shared_ptr<core::Identity> identity;
  if (options.seed) {
    identity = std::make_shared<core::Identity>(
        core::Identity::from_secret(core::SecretBytes<32>(*options.seed)));
  } else {
    identity = std::make_shared<core::Identity>(core::Identity::generate());
  }
  Host host;
  host.swarm = p2p::Swarm::create(io.get_executor(), p2p::Keypair(std::move(identity)));
  host.swarm->add_transport(p2p::make_tcp_transport(*host.swarm));
  host.identify = std::make_shared<p2p::identify::Behaviour>(node::identify_config());
  host.direct_messages =
      std::make_shared<p2p::request_response::Behaviour>(node::direct_message_config());
  host.swarm->add_behaviour(host.identify);
  host.swarm->add_behaviour(std::make_shared<p2p::ping::Behaviour>());
  host.swarm->add_behaviour(host.direct_messages);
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

// Prints the events of a listening peer and acknowledges every direct
// message, as the node will.
asio::awaitable<void> print_events(Host host) {
  auto& swarm = host.swarm;
  for (;;) {
    if (auto request = host.direct_messages->poll_event()) {
      if (auto* e = std::get_if<p2p::request_response::InboundRequest>(&*request)) {
        json out;
        out["event"] = "request";
        out["peer_id"] = e->peer.to_text();
        out["size"] = e->size;
        out["data_hex"] = core::to_hex(e->data);
        print(out);
        e->channel.respond({});
      }
      continue;
    }
    while (host.identify->poll_event()) {
    }
    auto next = swarm->poll_event();
    if (!next) {
      co_await swarm->wait_for_events();
      continue;
    }
    auto& event = *next;
    if (auto* e = std::get_if<p2p::NewListenAddr>(&event)) {
      json out;
      out["event"] = "listening";
      out["address"] = e->address.to_string();
      print(out);
    } else if (auto* e = std::get_if<p2p::ConnectionEstablished>(&event)) {
      if (e->connections_to_peer == 1) {
        json out;
        out["event"] = "connected";
        out["peer_id"] = e->peer.to_text();
        print(out);
      }
    } else if (auto* e = std::get_if<p2p::ConnectionClosed>(&event)) {
      if (e->connections_to_peer == 0) {
        json out;
        out["event"] = "disconnected";
        out["peer_id"] = e->peer.to_text();
        print(out);
      }
    }
  }
}

asio::awaitable<int> run_listen(asio::io_context& io, Host& host, const Options& options) {
  std::vector<std::string> listen = options.listen;
  if (listen.empty()) listen.push_back("/ip4/0.0.0.0/tcp/0");
  json id;
  id["event"] = "peer_id";
  id["peer_id"] = host.swarm->local_peer_id().to_text();
  print(id);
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

  // Events are printed by a loop of their own; this coroutine waits for the
  // end: a signal, or standard input closing.
  asio::co_spawn(io, print_events(host), asio::detached);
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
  host.swarm->shutdown();
  co_return 0;
}

}  // namespace

asio::awaitable<int> run(asio::io_context& io, Options options) {
  Host host = make_host(io, options);
  if (options.command == "send") co_return co_await run_send(host, options);
  if (options.command == "identify") co_return co_await run_identify(host, options);
  co_return co_await run_listen(io, host, options);
}

}  // namespace tavoku::tools::peer
