// tavoku-relay: our libp2p host as a public relay. It answers identify and
// ping, serves circuit relay v2 (hop) with the limits given on the command
// line, answers AutoNAT probes (dialling a peer back tells it whether it is
// reachable from the internet) and serves the DHT: a relay is always
// reachable, so its Kademlia runs in server mode from the start. TAVOKU_SIMULATED_INTERNET=1 counts
// the documentation address ranges as the internet, for networks built of them in tests. At start
// it prints one JSON line on standard output,
//   {"peer_id":"12D3...","addrs":["/ip4/.../tcp/4001/p2p/12D3..."]}
// and logs on standard error. SIGINT and SIGTERM end it.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "tavoku/core/identity.hpp"
#include "tavoku/core/log.hpp"
#include "tavoku/p2p/protocols/autonat.hpp"
#include "tavoku/p2p/protocols/identify.hpp"
#include "tavoku/p2p/protocols/kad/behaviour.hpp"
#include "tavoku/p2p/protocols/ping.hpp"
#include "tavoku/p2p/protocols/relay/relay_server.hpp"
#include "tavoku/p2p/swarm/swarm.hpp"
#include "tavoku/p2p/transport/quic/quic_transport.hpp"
#include "tavoku/relay/key_file.hpp"
#include "tavoku/relay/relay_options.hpp"

namespace {

namespace asio = boost::asio;
namespace p2p = tavoku::p2p;
constexpr const char* kLogTarget = "tavoku_relay";

void install_logging() {
  namespace log = tavoku::core::log;
  std::optional<log::Filter> filter(std::in_place);
  filter->add_directive("tavoku_p2p=info");
  filter->add_directive("tavoku_relay=info");
  if (const char* env = std::getenv("TAVOKU_LOG")) filter->add_directives(env);
  const char* no_color = std::getenv("NO_COLOR");
  std::vector<std::unique_ptr<log::Sink>> sinks;
  sinks.push_back(std::make_unique<log::ConsoleSink>(stderr, no_color == nullptr || !*no_color));
  log::install(std::make_unique<log::Logger>(std::move(*filter), std::move(sinks)));
}

// Identified peers that serve the DHT join the routing table with at most
// this many addresses, as in the program.
constexpr std::size_t kMaxRoutingAddresses = 8;

// The relay's protocols.
struct RelayHost {
  std::shared_ptr<p2p::Swarm> swarm;
  std::shared_ptr<p2p::identify::Behaviour> identify;
  std::shared_ptr<p2p::ping::Behaviour> ping;
  std::shared_ptr<p2p::relay::RelayServer> hop;
  std::shared_ptr<p2p::autonat::Behaviour> autonat;
  std::shared_ptr<p2p::kad::Behaviour> kademlia;
};

bool simulated_internet() {
  const char* value = std::getenv("TAVOKU_SIMULATED_INTERNET");
  return value != nullptr && std::string_view(value) == "1";
}

RelayHost build_host(const asio::any_io_executor& strand,
                     std::shared_ptr<const tavoku::core::Identity> identity,
                     const tavoku::relay::RelayOptions& options) {
  RelayHost host;
  p2p::SwarmConfig config;
  config.limits.max_established = options.max_connections;
  host.swarm = p2p::Swarm::create(strand, p2p::Keypair(std::move(identity)), config);
  host.swarm->add_transport(p2p::make_tcp_transport(*host.swarm));
  host.swarm->add_transport(p2p::make_quic_transport(*host.swarm));
  p2p::identify::Config id;
  id.agent_version = "tavoku-relay/0.0.1";
  host.identify = std::make_shared<p2p::identify::Behaviour>(id);
  host.ping = std::make_shared<p2p::ping::Behaviour>();
  host.hop = std::make_shared<p2p::relay::RelayServer>(options.server);
  // Only the server side: a relay knows it is public.
  p2p::autonat::Config autonat;
  autonat.client_enabled = false;
  autonat.scope.documentation_is_global = simulated_internet();
  host.autonat = std::make_shared<p2p::autonat::Behaviour>(autonat);
  // The program's DHT (its protocol name and store limits are the
  // defaults), serving from the start.
  p2p::kad::Config kad;
  kad.mode = p2p::kad::Mode::Server;
  host.kademlia = std::make_shared<p2p::kad::Behaviour>(host.swarm->local_peer_id(), kad);
  host.swarm->add_behaviour(host.kademlia);
  host.swarm->add_behaviour(host.identify);
  host.swarm->add_behaviour(host.ping);
  host.swarm->add_behaviour(host.hop);
  host.swarm->add_behaviour(host.autonat);
  return host;
}

// Takes every queue's events as they come (the swarm stops accepting
// connections while its queue is full) and logs the connections.
p2p::Task<void> drain_events(RelayHost host) {
  for (;;) {
    bool any = false;
    while (auto event = host.swarm->poll_event()) {
      any = true;
      if (auto* e = std::get_if<p2p::ConnectionEstablished>(&*event)) {
        TLOG(DEBUG, kLogTarget, "peer connected",
             {{"peer_id", e->peer.to_text()}, {"remote", e->remote_address.to_string()}});
      } else if (auto* e = std::get_if<p2p::ConnectionClosed>(&*event)) {
        TLOG(DEBUG, kLogTarget, "peer disconnected", {{"peer_id", e->peer.to_text()}});
      }
    }
    while (auto event = host.identify->poll_event()) {
      any = true;
      const auto& received = std::get<p2p::identify::Received>(*event);
      host.kademlia->add_identified(received.peer, received.info.protocols,
                                    received.info.listen_addrs, kMaxRoutingAddresses);
    }
    while (host.kademlia->poll_event())
      any = true;
    while (auto event = host.autonat->poll_event()) {
      any = true;
      if (auto* probe = std::get_if<p2p::autonat::InboundProbe>(&*event)) {
        TLOG(DEBUG, kLogTarget, "AutoNAT inbound probe",
             {{"probe", p2p::autonat::describe(*probe)}});
      }
    }
    if (host.swarm->is_shut_down()) co_return;
    if (!any) co_await host.swarm->wait_for_events();
  }
}

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto options = tavoku::relay::parse_options(args);
  if (!options) {
    std::fprintf(stderr, "tavoku-relay: %s\n%s", options.error().c_str(),
                 tavoku::relay::usage().c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(tavoku::relay::usage().c_str(), stdout);
    return 0;
  }
  install_logging();
  auto seed = tavoku::relay::load_or_create_key(options->key_file);
  if (!seed) {
    TLOG(ERROR, kLogTarget, "cannot load the relay key", {{"error", seed.error()}});
    return 1;
  }
  auto identity =
      std::make_shared<const tavoku::core::Identity>(tavoku::core::Identity::from_secret(*seed));

  asio::io_context io(1);
  const asio::any_io_executor strand = asio::make_strand(io);
  RelayHost host = build_host(strand, std::move(identity), *options);
  const auto& peer = host.swarm->local_peer_id();
  if (peer.to_text() == tavoku::relay::kDevelopmentPeerId) {
    TLOG(WARN, kLogTarget, "running with the public development key: for this machine only");
  }

  // Before anything is announced: whoever reads the line may signal at once.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code ec, int signal) {
    if (ec) return;
    TLOG(INFO, kLogTarget, "stopping", {{"signal", signal}});
    asio::post(strand, [&] {
      host.swarm->shutdown();
      io.stop();
    });
  });

  nlohmann::json addrs = nlohmann::json::array();
  for (const auto& text : options->listen) {
    auto address = p2p::Multiaddr::parse(text);
    auto listening =
        address ? host.swarm->listen(*address)
                : p2p::Result<std::vector<p2p::Multiaddr>>(std::unexpected(address.error()));
    if (!listening) {
      TLOG(ERROR, kLogTarget, "cannot listen",
           {{"address", text}, {"error", listening.error().to_string()}});
      return 1;
    }
    for (const auto& concrete : *listening)
      addrs.push_back(concrete.with_peer_id(peer).to_string());
  }
  nlohmann::json ready;
  ready["peer_id"] = peer.to_text();
  ready["addrs"] = addrs;
  print_line(ready.dump());
  TLOG(INFO, kLogTarget, "relay started",
       {{"peer_id", peer.to_text()}, {"addresses", addrs.size()}});

  asio::co_spawn(strand, drain_events(host), asio::detached);
  io.run();
  return 0;
}
