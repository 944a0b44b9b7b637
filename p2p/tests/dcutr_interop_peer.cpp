// tavoku-dcutr-peer: one of our hosts for the hole punching interop test
// against js-libp2p (interop/dcutr_interop.test.mjs).
//
//   tavoku-dcutr-peer --relayed /ip4/A/tcp/0 --listen /ip4/A/tcp/0
//
// Connections that arrive at the --relayed port count as having come
// through a relay (their remote address gets /p2p-circuit), which stands in
// for a circuit relay client: a peer that connects there makes us start the
// hole punching exchange with it. The --listen address is a plain TCP
// listener with port reuse, offered to peers as our external address. It
// writes one JSON object per line on standard output and ends when its
// standard input closes.

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <iostream>
#include <string>

#include "tavoku/p2p/protocols/dcutr.hpp"
#include "tavoku/p2p/protocols/identify.hpp"
#include "tavoku/p2p/swarm/swarm.hpp"
#include "tavoku/p2p/transport/tcp_transport.hpp"

namespace {

namespace asio = boost::asio;
using namespace tavoku::p2p;

// TCP whose inbound connections are marked as relayed; listens only on
// addresses that end in /p2p-circuit (which it strips), dials nothing.
class RelayedTcp final : public Transport {
 public:
  RelayedTcp(const Swarm& swarm)
      : inner_(swarm.upgrader(), swarm.config().upgrade_timeout, /*port_reuse=*/false) {}

  bool can_dial(const Multiaddr&) const override { return false; }
  bool can_listen(const Multiaddr& address) const override {
    return address.has(Protocol::P2pCircuit) && inner_.can_listen(strip(address));
  }
  Task<Result<UpgradedConnection>> dial(Multiaddr, DialOptions) override {
    co_return fail(Errc::Unsupported, "dials nothing");
  }
  Result<std::unique_ptr<TransportListener>> listen(const Multiaddr& address,
                                                    InboundHandlers handlers) override {
    auto established = std::move(handlers.established);
    handlers.established = [established](UpgradedConnection upgraded, UpgradeTicket ticket) {
      upgraded.remote_address = upgraded.remote_address.encapsulate(circuit());
      upgraded.limited = true;
      established(std::move(upgraded), std::move(ticket));
    };
    return inner_.listen(strip(address), std::move(handlers));
  }

 private:
  static Multiaddr circuit() { return *Multiaddr::parse("/p2p-circuit"); }
  static Multiaddr strip(const Multiaddr& address) {
    auto components = address.components();
    if (!components.empty() && components.back().protocol == Protocol::P2pCircuit) {
      components.pop_back();
    }
    return Multiaddr::from_components(std::move(components));
  }

  TcpTransport inner_;
};

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void emit(const std::string& event,
          std::initializer_list<std::pair<const char*, std::string>> fields) {
  std::string line = "{\"event\":" + quoted(event);
  for (const auto& [name, value] : fields)
    line += std::string(",\"") + name + "\":" + quoted(value);
  std::cout << line << "}" << std::endl;
}

Task<void> report(std::shared_ptr<Swarm> swarm, std::shared_ptr<identify::Behaviour> id,
                  std::shared_ptr<dcutr::Behaviour> punch) {
  for (;;) {
    if (auto e = swarm->poll_event()) {
      if (auto* c = std::get_if<ConnectionEstablished>(&*e)) {
        emit("connected",
             {{"peer_id", c->peer.to_text()},
              {"remote", c->remote_address.to_string()},
              {"relayed", c->relayed ? "true" : "false"},
              {"direction", c->direction == Direction::Inbound ? "inbound" : "outbound"}});
      }
    } else if (auto i = id->poll_event()) {
    } else if (auto d = punch->poll_event()) {
      if (auto* ok = std::get_if<dcutr::UpgradeSucceeded>(&*d)) {
        std::string remote;
        for (const auto& c : swarm->connections(ok->peer)) {
          if (c->id() == ok->direct_connection) remote = c->remote_address().to_string();
        }
        emit("upgraded", {{"peer_id", ok->peer.to_text()}, {"remote", remote}});
      } else if (auto* no = std::get_if<dcutr::UpgradeFailed>(&*d)) {
        emit("upgrade_failed", {{"peer_id", no->peer.to_text()}, {"error", no->error}});
      }
    } else {
      co_await swarm->wait_for_events();
    }
  }
}

Task<void> wait_for_stdin_end(asio::io_context& io) {
  asio::posix::stream_descriptor in(io, ::dup(0));
  char buffer[256];
  for (;;) {
    auto [ec, n] =
        co_await in.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  io.stop();
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Multiaddr> relayed;
  std::optional<Multiaddr> listen;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    auto value = Multiaddr::parse(argv[i + 1]);
    if (!value) {
      std::cerr << "bad address " << argv[i + 1] << "\n";
      return 2;
    }
    if (flag == "--relayed") relayed = *value;
    if (flag == "--listen") listen = *value;
  }
  if (!relayed || !listen) {
    std::cerr << "usage: tavoku-dcutr-peer --relayed /ip4/A/tcp/0 --listen /ip4/A/tcp/0\n";
    return 2;
  }
  asio::io_context io;
  auto swarm = Swarm::create(
      io.get_executor(),
      Keypair(std::make_shared<tavoku::core::Identity>(tavoku::core::Identity::generate())));
  swarm->add_transport(std::make_shared<RelayedTcp>(*swarm));
  swarm->add_transport(make_tcp_transport(*swarm));
  auto id = std::make_shared<identify::Behaviour>();
  dcutr::Config config;
  // Exercise the exchange even though the peer's listen address would do.
  config.direct_dial_wait = {};
  // Offer only the --listen address, not what the peer sees of the other.
  config.max_observed_addresses = 0;
  auto punch = std::make_shared<dcutr::Behaviour>(config);
  swarm->add_behaviour(id);
  swarm->add_behaviour(punch);
  emit("peer_id", {{"peer_id", swarm->local_peer_id().to_text()}});
  auto relayed_addrs = swarm->listen(relayed->encapsulate(*Multiaddr::parse("/p2p-circuit")));
  auto direct_addrs = swarm->listen(*listen);
  if (!relayed_addrs || !direct_addrs) {
    std::cerr << "cannot listen\n";
    return 1;
  }
  for (const auto& a : *relayed_addrs)
    emit("listening", {{"address", a.to_string()}, {"relayed", "true"}});
  for (const auto& a : *direct_addrs) {
    swarm->add_external_address(a);
    emit("listening", {{"address", a.to_string()}, {"relayed", "false"}});
  }
  asio::co_spawn(io, report(swarm, id, punch), asio::detached);
  asio::co_spawn(io, wait_for_stdin_end(io), asio::detached);
  io.run();
  swarm->shutdown();
  return 0;
}
