#include "tavoku/p2p/transport/quic/quic_endpoint.hpp"

#include <gnutls/crypto.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tavoku/core/log.hpp"
#include "tavoku/p2p/util/spawn.hpp"

namespace tavoku::p2p::quic {
namespace asio = boost::asio;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kLogTarget = "tavoku_p2p::quic";
// The largest UDP payload there is; a datagram never needs more.
constexpr std::size_t kMaxDatagram = 65527;
constexpr std::size_t kResetSecretLen = 32;
// Datagrams read in one go after a wake-up before the connections answer;
// bounded so one busy peer cannot hold the others' answers back for long.
constexpr std::size_t kReceiveBurst = 64;

}  // namespace

// Shared by the endpoint, its receive loop and (weakly) its connections, so
// the loop can outlive the endpoint by the one wake-up that tells it to stop.
struct EndpointState : std::enable_shared_from_this<EndpointState> {
  EndpointState(const asio::any_io_executor& executor, QuicConfig c)
      : socket(executor), config(std::move(c)) {}

  QuicConnection::Context context();
  // Hands a datagram to its connection, or opens one for a client's first
  // packet; the connections it reached answer at settle().
  void dispatch(core::ByteView datagram, const udp::endpoint& from);
  void touch(const std::shared_ptr<QuicConnection>& connection);
  void settle();

  udp::socket socket;
  QuicConfig config;
  udp::endpoint local;
  std::shared_ptr<const TlsCredentials> credentials;
  std::shared_ptr<const core::SecretBuffer> reset_secret;
  std::optional<InboundHooks> inbound;
  // Connection id → connection; each connection holds a few ids at most.
  std::unordered_map<std::string, std::shared_ptr<QuicConnection>> routes;
  std::unordered_set<std::shared_ptr<QuicConnection>> connections;
  // Connections that received datagrams not yet answered.
  std::vector<std::shared_ptr<QuicConnection>> touched;
  bool closed = false;
};

QuicConnection::Context EndpointState::context() {
  std::weak_ptr<EndpointState> weak = weak_from_this();
  ConnectionHooks hooks;
  hooks.send = [weak](core::ByteView datagram, const udp::endpoint& to) {
    auto state = weak.lock();
    if (!state || state->closed) return;
    boost::system::error_code ec;
    // Non-blocking: a datagram the kernel has no room for is lost, which
    // QUIC's recovery handles like any loss.
    state->socket.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
  };
  hooks.add_route = [weak](const std::string& cid, const std::shared_ptr<QuicConnection>& c) {
    if (auto state = weak.lock()) state->routes[cid] = c;
  };
  hooks.remove_route = [weak](const std::string& cid) {
    if (auto state = weak.lock()) state->routes.erase(cid);
  };
  hooks.ended = [weak](const QuicConnection& connection) {
    auto state = weak.lock();
    if (!state) return;
    std::erase_if(state->connections, [&](const auto& c) { return c.get() == &connection; });
  };
  hooks.established = [weak](const std::shared_ptr<QuicConnection>& connection) {
    auto state = weak.lock();
    if (state && state->inbound && state->inbound->established) {
      state->inbound->established(connection);
    }
  };
  hooks.failed = [weak](const udp::endpoint& remote, const Error& error) {
    auto state = weak.lock();
    if (state && state->inbound && state->inbound->failed) state->inbound->failed(remote, error);
  };
  return QuicConnection::Context{socket.get_executor(), std::move(hooks), credentials,
                                 reset_secret,          config,           local};
}

void EndpointState::dispatch(core::ByteView datagram, const udp::endpoint& from) {
  // ngtcp2 asserts on an empty packet instead of refusing it.
  if (datagram.empty()) return;
  ngtcp2_version_cid vc;
  // Unknown versions are dropped too: we speak version 1 only, and a
  // client that offers nothing else has nothing to negotiate with us.
  if (ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), kConnectionIdLen) != 0) {
    return;
  }
  const std::string key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  if (auto it = routes.find(key); it != routes.end()) {
    auto connection = it->second;
    connection->receive(datagram, from);
    touch(connection);
    return;
  }
  if (!inbound || vc.version != NGTCP2_PROTO_VER_V1) return;
  ngtcp2_pkt_hd hd;
  // Only a client's first packet (an Initial of full size) opens a connection.
  if (ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0) return;
  if (connections.size() >= config.max_connections) {
    TLOG(DEBUG, kLogTarget, "inbound refused: too many connections", {});
    return;
  }
  if (inbound->admit && !inbound->admit(from)) return;
  auto connection = QuicConnection::accept(context(), from, hd);
  if (!connection) {
    TLOG(WARN, kLogTarget, "inbound connection not created",
         {{"error", connection.error().to_string()}});
    // The owner counted it as admitted: it hears that it failed.
    if (inbound->failed) inbound->failed(from, connection.error());
    return;
  }
  auto c = std::move(*connection);
  connections.insert(c);
  c->receive(datagram, from);
  touch(c);
}

void EndpointState::touch(const std::shared_ptr<QuicConnection>& connection) {
  if (std::find(touched.begin(), touched.end(), connection) == touched.end()) {
    touched.push_back(connection);
  }
}

void EndpointState::settle() {
  auto batch = std::exchange(touched, {});
  for (const auto& connection : batch)
    connection->settle();
}

namespace {

Task<void> receive_loop(std::shared_ptr<EndpointState> state) {
  std::vector<std::uint8_t> buffer(kMaxDatagram);
  for (;;) {
    udp::endpoint from;
    auto received =
        co_await state->socket.async_receive_from(asio::buffer(buffer), from, kUseTuple);
    if (state->closed) co_return;
    const boost::system::error_code ec = std::get<0>(received);
    if (ec == asio::error::operation_aborted) co_return;
    // Errors reported for earlier sends (ICMP unreachable) concern one peer,
    // not the socket.
    if (!ec) state->dispatch(core::ByteView(buffer.data(), std::get<1>(received)), from);
    // What else has arrived is read at once, and each connection answers
    // the whole burst together: one flush and one timer check per burst, not
    // per datagram. The socket is non-blocking.
    for (std::size_t i = 0; i < kReceiveBurst && !state->closed; ++i) {
      boost::system::error_code again;
      const std::size_t n = state->socket.receive_from(asio::buffer(buffer), from, 0, again);
      if (again == asio::error::would_block || again == asio::error::try_again) break;
      if (!again) state->dispatch(core::ByteView(buffer.data(), n), from);
    }
    if (state->closed) co_return;
    state->settle();
  }
}

}  // namespace

Result<std::unique_ptr<QuicEndpoint>> QuicEndpoint::bind(const asio::any_io_executor& executor,
                                                         const Keypair& host, udp::endpoint local,
                                                         QuicConfig config) {
  auto state = std::make_shared<EndpointState>(executor, std::move(config));
  auto credentials = TlsCredentials::make(host);
  if (!credentials) return std::unexpected(credentials.error());
  state->credentials = std::move(*credentials);
  auto secret = std::make_shared<core::SecretBuffer>(kResetSecretLen);
  if (gnutls_rnd(GNUTLS_RND_KEY, secret->data(), secret->size()) != 0) {
    return fail(Errc::Io, "quic: no randomness");
  }
  state->reset_secret = std::move(secret);
  boost::system::error_code ec;
  state->socket.open(local.protocol(), ec);
  if (!ec) state->socket.bind(local, ec);
  if (!ec) state->socket.non_blocking(true, ec);
  if (!ec) state->local = state->socket.local_endpoint(ec);
  if (ec) return fail(Errc::Io, "quic: bind: " + ec.message());
  spawn(executor, receive_loop(state), "quic receive loop");
  return std::unique_ptr<QuicEndpoint>(new QuicEndpoint(std::move(state)));
}

QuicEndpoint::~QuicEndpoint() {
  close();
}

void QuicEndpoint::listen(InboundHooks hooks) {
  state_->inbound = std::move(hooks);
}

void QuicEndpoint::stop_listening() {
  state_->inbound.reset();
}

bool QuicEndpoint::is_listening() const {
  return state_->inbound.has_value();
}

Task<Result<std::shared_ptr<QuicConnection>>> QuicEndpoint::connect(
    udp::endpoint remote, std::optional<PeerId> expected_peer,
    std::chrono::steady_clock::time_point deadline) {
  auto state = state_;
  if (state->closed) co_return fail(Errc::Shutdown, "quic: endpoint closed");
  if (state->connections.size() >= state->config.max_connections) {
    co_return fail(Errc::LimitReached, "quic: too many connections");
  }
  auto made = QuicConnection::connect(state->context(), remote, std::move(expected_peer));
  if (!made) co_return std::unexpected(made.error());
  auto connection = std::move(*made);
  if (connection->state() != QuicConnection::State::Closed) state->connections.insert(connection);
  auto handshake = co_await connection->handshake(deadline);
  if (!handshake) co_return std::unexpected(handshake.error());
  co_return connection;
}

void QuicEndpoint::deliver(core::ByteView datagram, const udp::endpoint& from) {
  if (state_->closed) return;
  state_->dispatch(datagram, from);
  state_->settle();
}

udp::endpoint QuicEndpoint::local_endpoint() const {
  return state_->local;
}

std::size_t QuicEndpoint::connection_count() const {
  return state_->connections.size();
}

void QuicEndpoint::close() {
  if (state_->closed) return;
  state_->inbound.reset();
  // Each close tells the peer and removes the connection from the set.
  const std::vector<std::shared_ptr<QuicConnection>> open(state_->connections.begin(),
                                                          state_->connections.end());
  for (const auto& connection : open)
    connection->close();
  state_->closed = true;
  state_->touched.clear();
  state_->connections.clear();
  state_->routes.clear();
  boost::system::error_code ec;
  state_->socket.close(ec);
}

}  // namespace tavoku::p2p::quic
