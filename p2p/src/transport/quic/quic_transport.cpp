/*
 * Dials and accepts QUIC connections over UDP endpoints and hands each established one on as an
 * UpgradedConnection whose muxer wraps the connection itself. Listening binds an endpoint,
 * installs hooks that carry an UpgradeTicket from admission to establishment, and remembers the
 * endpoint so that later dials can leave from its port. A dial that cannot or must not share a
 * listening port uses an endpoint bound on first need, one per address family. The address
 * converters near the end decide which multiaddrs count as QUIC, and both dialing and listening go
 * through them.
 */
#include "tavoku/p2p/transport/quic/quic_transport.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <map>

#include "tavoku/p2p/swarm/swarm.hpp"
#include "tavoku/p2p/transport/quic/quic_muxer.hpp"
#include "tavoku/p2p/transport/tcp_transport.hpp"

namespace tavoku::p2p::quic {
namespace asio = boost::asio;

namespace {

Multiaddr address_of(const QuicConnection& connection, bool remote) {
  return from_quic_endpoint(remote ? connection.remote() : connection.local());
}

// Dereferences peer(), so call it only for a connection whose handshake has already established
// who the remote is. The muxer shares ownership of the connection.
UpgradedConnection upgraded(const std::shared_ptr<QuicConnection>& connection) {
  return UpgradedConnection{*connection->peer(), std::make_shared<QuicMuxer>(connection),
                            address_of(*connection, true), address_of(*connection, false)};
}

// What one listener shares with its endpoint's hooks: the owner's handlers
// and the tickets of the handshakes under way, by remote endpoint.
struct ListenerState {
  InboundHandlers handlers;
  std::map<udp::endpoint, UpgradeTicket> tickets;
};

// Closing stops the endpoint from listening but does not destroy it: the transport's list shares
// it, and connections on it may go on. The entry is dropped by a later dial_endpoint call. An
// explicit close() is followed by a second one from the destructor.
class QuicListener final : public TransportListener {
 public:
  QuicListener(std::shared_ptr<QuicEndpoint> endpoint, std::vector<Multiaddr> addresses)
      : endpoint_(std::move(endpoint)), addresses_(std::move(addresses)) {}
  ~QuicListener() override { close(); }
  std::vector<Multiaddr> addresses() const override { return addresses_; }
  void close() override { endpoint_->stop_listening(); }

 private:
  std::shared_ptr<QuicEndpoint> endpoint_;
  std::vector<Multiaddr> addresses_;
};

// The three hooks share one state, so the ticket map lives as long as any of them. A ticket enters
// the map in admit and leaves it in either established or failed, with the remote endpoint as the
// key.
InboundHooks listener_hooks(std::shared_ptr<ListenerState> state) {
  InboundHooks hooks;
  hooks.admit = [state](const udp::endpoint& remote) {
    auto ticket = state->handlers.admit(from_quic_endpoint(remote));
    if (!ticket) return false;
    // A second first packet from the same endpoint replaces the first
    // attempt's ticket: one handshake per remote endpoint is counted.
    state->tickets.insert_or_assign(remote, std::move(*ticket));
    return true;
  };
  hooks.established = [state](std::shared_ptr<QuicConnection> connection) {
    // Extracting takes the entry out of the map before the owner's handler runs and allows the
    // ticket to be moved. If no entry is found, the handler gets a default-constructed ticket
    // instead.
    auto node = state->tickets.extract(connection->remote());
    UpgradeTicket ticket = node.empty() ? UpgradeTicket() : std::move(node.mapped());
    state->handlers.established(upgraded(connection), std::move(ticket));
  };
  hooks.failed = [state](const udp::endpoint& remote, const Error& error) {
    // The ticket is destroyed before the owner hears of the failure, so a handler that looks at
    // its counts no longer finds this attempt among them.
    state->tickets.erase(remote);
    // Only the failed handler is optional; admit and established are called without a check and
    // must be set.
    if (state->handlers.failed) state->handlers.failed(from_quic_endpoint(remote), error);
  };
  return hooks;
}

}  // namespace

QuicTransport::QuicTransport(asio::any_io_executor executor, Keypair host, QuicConfig config)
    : executor_(std::move(executor)), host_(std::move(host)), config_(std::move(config)) {}

QuicTransport::~QuicTransport() = default;

bool QuicTransport::can_dial(const Multiaddr& address) const {
  return to_quic_endpoint(address).has_value();
}

bool QuicTransport::can_listen(const Multiaddr& address) const {
  // to_quic_endpoint skips a trailing peer id, so it has to be ruled out here: one can dial a
  // named peer but not listen on its name.
  return !address.peer_id() && to_quic_endpoint(address).has_value();
}

// Picks the endpoint a dial leaves from: a listening one that can reach the target if own_port is
// false, otherwise the dial-only endpoint of the target's family. Dials to different targets can
// thus share one endpoint.
Result<std::shared_ptr<QuicEndpoint>> QuicTransport::dial_endpoint(const udp::endpoint& target,
                                                                   bool own_port) {
  // Endpoints nobody listens on and nothing uses any more go.
  std::erase_if(listening_,
                [](const auto& e) { return !e->is_listening() && e->connection_count() == 0; });
  for (const auto& endpoint : listening_) {
    // An endpoint that stopped listening can still be in the list because connections use it, but
    // it takes no new dials.
    if (own_port || !endpoint->is_listening()) continue;
    const auto local = endpoint->local_endpoint();
    if (local.address().is_v4() != target.address().is_v4()) continue;
    // A loopback listener cannot reach other hosts, nor the reverse when
    // bound to one interface; the unspecified address reaches everything.
    if (local.address().is_unspecified() ||
        local.address().is_loopback() == target.address().is_loopback()) {
      return endpoint;
    }
  }
  // A reference to the member, so the endpoint bound below is kept for later dials. If binding
  // fails the member stays empty and the next dial tries again.
  auto& own = target.address().is_v4() ? dial_v4_ : dial_v6_;
  if (!own) {
    // Port 0 lets the system choose a free port, and the unspecified address leaves the choice of
    // interface to routing.
    const udp::endpoint any(target.address().is_v4() ? asio::ip::address(asio::ip::address_v4())
                                                     : asio::ip::address(asio::ip::address_v6()),
                            0);
    auto bound = QuicEndpoint::bind(executor_, host_, any, config_);
    if (!bound) return std::unexpected(bound.error());
    own = std::move(*bound);
  }
  return own;
}

Task<Result<UpgradedConnection>> QuicTransport::dial(Multiaddr address, DialOptions options) {
  auto target = to_quic_endpoint(address);
  if (!target) co_return std::unexpected(target.error());
  auto expected = options.expected_peer;
  // The expected peer can come from the options, from the address or from both. When both name one
  // they must agree, and this is settled before any packet is sent.
  if (auto named = address.peer_id()) {
    if (expected && *expected != *named) {
      co_return fail(Errc::InvalidArgument, "address names another peer");
    }
    expected = named;
  }
  auto endpoint = dial_endpoint(*target, options.own_port);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  // The endpoint stays with us for as long as the dial runs.
  std::shared_ptr<QuicEndpoint> from = *endpoint;
  auto connection = co_await from->connect(*target, std::move(expected), options.deadline);
  if (!connection) co_return std::unexpected(connection.error());
  co_return upgraded(*connection);
}

Result<std::unique_ptr<TransportListener>> QuicTransport::listen(const Multiaddr& address,
                                                                 InboundHandlers handlers) {
  auto local = to_quic_endpoint(address);
  if (!local) return std::unexpected(local.error());
  // The port may be 0 here; the one really bound is read back from the endpoint below, so the
  // reported addresses carry a usable port.
  auto bound = QuicEndpoint::bind(executor_, host_, *local, config_);
  if (!bound) return std::unexpected(bound.error());
  std::shared_ptr<QuicEndpoint> endpoint = std::move(*bound);
  auto state = std::make_shared<ListenerState>();
  state->handlers = std::move(handlers);
  // The handlers have to be in the state by now, since the hooks may run as soon as the endpoint
  // listens.
  endpoint->listen(listener_hooks(state));
  listening_.push_back(endpoint);
  // The interface addresses TCP would report, carried over to UDP.
  const auto port = endpoint->local_endpoint().port();
  std::vector<Multiaddr> addresses;
  // expand_listen_address only knows TCP endpoints, so the UDP address and port are passed as one
  // and each result is converted back. An unspecified address turns into one entry per usable
  // interface address.
  for (const auto& tcp :
       expand_listen_address(asio::ip::tcp::endpoint(endpoint->local_endpoint().address(), port))) {
    auto tcp_endpoint = to_tcp_endpoint(tcp);
    if (!tcp_endpoint) continue;
    addresses.push_back(from_quic_endpoint(udp::endpoint(tcp_endpoint->address(), port)));
  }
  return std::make_unique<QuicListener>(std::move(endpoint), std::move(addresses));
}

// Accepts exactly an IP address, a UDP port and QUIC v1, with an optional peer id at the end. With
// the peer id there are four components and n drops to 3; anything after QUIC v1 other than that
// is refused.
Result<udp::endpoint> to_quic_endpoint(const Multiaddr& address) {
  const auto& c = address.components();
  std::size_t n = c.size();
  if (n > 0 && c[n - 1].protocol == Protocol::P2p) --n;
  if (n != 3 || (c[0].protocol != Protocol::Ip4 && c[0].protocol != Protocol::Ip6) ||
      c[1].protocol != Protocol::Udp || c[2].protocol != Protocol::QuicV1) {
    return fail(Errc::Unsupported, "not a QUIC v1 address: " + address.to_string());
  }
  // The port is stored high byte first: 0x0F, 0xA1 gives 0x0FA1, which is 4001.
  const auto port = static_cast<std::uint16_t>((c[1].value[0] << 8) | c[1].value[1]);
  if (c[0].protocol == Protocol::Ip4) {
    asio::ip::address_v4::bytes_type bytes;
    std::copy_n(c[0].value.begin(), 4, bytes.begin());
    return udp::endpoint(asio::ip::address_v4(bytes), port);
  }
  asio::ip::address_v6::bytes_type bytes;
  std::copy_n(c[0].value.begin(), 16, bytes.begin());
  return udp::endpoint(asio::ip::address_v6(bytes), port);
}

Multiaddr from_quic_endpoint(const udp::endpoint& endpoint) {
  // The IP part is TCP's; only the transport differs.
  const Multiaddr tcp = from_tcp_endpoint(asio::ip::tcp::endpoint(endpoint.address(), 0));
  // Only the IP component is taken over, so the port 0 given above never shows. An IPv4-mapped
  // IPv6 address comes out as plain IPv4, as it does for TCP.
  std::vector<Component> components = {tcp.components().front()};
  const std::uint16_t port = endpoint.port();
  components.push_back(
      {Protocol::Udp, {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)}});
  components.push_back({Protocol::QuicV1, {}});
  return Multiaddr::from_components(std::move(components));
}

}  // namespace tavoku::p2p::quic

namespace tavoku::p2p {

std::shared_ptr<Transport> make_quic_transport(const Swarm& swarm, quic::QuicConfig config) {
  return std::make_shared<quic::QuicTransport>(swarm.executor(), swarm.keypair(),
                                               std::move(config));
}

}  // namespace tavoku::p2p
