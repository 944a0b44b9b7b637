#include "tavoku/p2p/swarm/swarm.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavoku/core/log.hpp"
#include "tavoku/p2p/negotiation/multistream.hpp"
#include "tavoku/p2p/util/deadline.hpp"

namespace tavoku::p2p {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr const char* kLogTarget = "tavoku_p2p::swarm";
constexpr std::size_t kMaxKnownAddresses = 16;

const std::vector<std::string>& noise_protocols() {
  static const std::vector<std::string> protocols{std::string(kNoiseProtocolId)};
  return protocols;
}

const std::vector<std::string>& yamux_protocols() {
  static const std::vector<std::string> protocols{std::string(kYamuxProtocolId)};
  return protocols;
}

}  // namespace

std::shared_ptr<Swarm> Swarm::create(asio::any_io_executor executor, Keypair keypair,
                                     SwarmConfig config) {
  return std::shared_ptr<Swarm>(new Swarm(std::move(executor), std::move(keypair), config));
}

Swarm::Swarm(asio::any_io_executor executor, Keypair keypair, SwarmConfig config)
    : executor_(std::move(executor)),
      keypair_(std::move(keypair)),
      config_(config),
      events_changed_(executor_) {}

Swarm::~Swarm() {
  for (auto& [id, connection] : connections_)
    connection->muxer().close();
}

void Swarm::add_behaviour(std::shared_ptr<Behaviour> behaviour) {
  behaviour->attach(weak_from_this(), behaviours_.size());
  behaviours_.push_back(std::move(behaviour));
}

std::vector<std::string> Swarm::supported_protocols() const {
  std::vector<std::string> out;
  for (const auto& behaviour : behaviours_) {
    for (auto& protocol : behaviour->inbound_protocols())
      out.push_back(std::move(protocol));
  }
  return out;
}

Result<std::vector<Multiaddr>> Swarm::listen(const Multiaddr& address) {
  if (shut_down_) return fail(Errc::Shutdown, "host is shut down");
  auto endpoint = to_tcp_endpoint(address);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto acceptor = std::make_unique<tcp::acceptor>(executor_);
  boost::system::error_code ec;
  acceptor->open(endpoint->protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && endpoint->address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor->bind(*endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail(Errc::Io, "listen on " + address.to_string() + ": " + ec.message());
  }
  const auto bound = acceptor->local_endpoint(ec);
  if (ec) return fail(Errc::Io, "listen: " + ec.message());
  auto listener = std::make_unique<Listener>();
  listener->acceptor = std::move(acceptor);
  listener->addresses = expand_listen_address(bound);
  auto* raw = listener.get();
  listeners_.push_back(std::move(listener));
  for (const auto& addr : raw->addresses) {
    TLOG(DEBUG, kLogTarget, "listening", {{"address", addr.to_string()}});
    emit(NewListenAddr{addr});
  }
  asio::co_spawn(executor_, accept_loop(raw), asio::detached);
  return raw->addresses;
}

std::vector<Multiaddr> Swarm::listen_addresses() const {
  std::vector<Multiaddr> out;
  for (const auto& listener : listeners_) {
    out.insert(out.end(), listener->addresses.begin(), listener->addresses.end());
  }
  return out;
}

Task<void> Swarm::accept_loop(Listener* listener) {
  auto self = shared_from_this();
  // Keep our own handle: shutdown() may drop the listener while we wait.
  for (;;) {
    auto [ec, socket] =
        co_await listener->acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (shut_down_ || !listener->acceptor->is_open()) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      TLOG(WARN, kLogTarget, "accept failed", {{"error", ec.message()}});
      // Out of descriptors and the like: give the system a moment.
      asio::steady_timer pause(executor_, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto tcp_stream = std::make_unique<TcpStream>(std::move(socket));
    asio::co_spawn(executor_, upgrade_inbound(std::move(tcp_stream)), asio::detached);
  }
}

Task<void> Swarm::upgrade_inbound(std::unique_ptr<TcpStream> tcp_stream) {
  auto self = shared_from_this();
  TcpStream* tcp_raw = tcp_stream.get();
  tcp_raw->set_deadline(config_.upgrade_timeout);
  const Multiaddr remote = tcp_raw->remote_address();
  const Multiaddr local = tcp_raw->local_address();
  auto refuse = [&](const Error& error) {
    TLOG(DEBUG, kLogTarget, "inbound connection failed",
         {{"remote", remote.to_string()}, {"error", error.to_string()}});
    emit(IncomingConnectionError{remote, error.to_string()});
  };
  auto security = co_await multistream::select_inbound(*tcp_stream, noise_protocols());
  if (!security) co_return refuse(security.error());
  auto secured = co_await secure_inbound(std::move(tcp_stream), keypair_);
  if (!secured) co_return refuse(secured.error());
  auto muxer = co_await multistream::select_inbound(*secured->stream, yamux_protocols());
  if (!muxer) co_return refuse(muxer.error());
  tcp_raw->cancel_deadline();
  if (shut_down_) co_return;
  register_connection(std::move(secured->remote_peer), std::move(secured->stream), remote, local,
                      Direction::Inbound);
}

Result<void> Swarm::start_dial(std::optional<PeerId> peer, std::vector<Multiaddr> addresses) {
  if (addresses.empty() && peer) addresses = known_addresses(*peer);
  bool any = false;
  for (const auto& address : addresses) {
    if (to_tcp_endpoint(address)) any = true;
  }
  if (!any) return fail(Errc::InvalidArgument, "no dialable address");
  asio::co_spawn(
      executor_,
      [self = shared_from_this(), peer = std::move(peer),
       addresses = std::move(addresses)]() mutable -> Task<void> {
        co_await self->dial(std::move(peer), std::move(addresses));
      },
      asio::detached);
  return {};
}

Task<Result<std::shared_ptr<Connection>>> Swarm::dial(std::optional<PeerId> peer,
                                                      std::vector<Multiaddr> addresses) {
  auto self = shared_from_this();
  if (addresses.empty() && peer) addresses = known_addresses(*peer);
  std::string errors;
  auto give_up = [&](std::string text) -> Result<std::shared_ptr<Connection>> {
    TLOG(DEBUG, kLogTarget, "dial failed", {{"error", text}});
    emit(OutgoingConnectionError{peer, text});
    return fail(Errc::Io, std::move(text));
  };
  if (shut_down_) co_return give_up("host is shut down");
  if (peer && *peer == local_peer_id()) co_return give_up("cannot dial ourselves");
  if (addresses.empty()) co_return give_up("no addresses to dial");
  for (const auto& address : addresses) {
    auto expected = peer;
    if (auto named = address.peer_id()) {
      if (expected && *expected != *named) {
        errors += address.to_string() + ": names another peer; ";
        continue;
      }
      expected = named;
    }
    auto connection = co_await dial_one(expected, address);
    if (connection) {
      add_known_addresses((*connection)->peer(), std::span(&address, 1));
      co_return connection;
    }
    errors += address.without_peer_id().to_string() + ": " + connection.error().to_string() + "; ";
  }
  if (errors.size() >= 2) errors.resize(errors.size() - 2);
  co_return give_up(std::move(errors));
}

Task<Result<std::shared_ptr<Connection>>> Swarm::dial_one(std::optional<PeerId> peer,
                                                          const Multiaddr& address) {
  auto endpoint = to_tcp_endpoint(address);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  auto tcp_stream = co_await tcp_connect(*endpoint, config_.upgrade_timeout);
  if (!tcp_stream) co_return std::unexpected(tcp_stream.error());
  TcpStream* tcp_raw = tcp_stream->get();
  tcp_raw->set_deadline(config_.upgrade_timeout);
  const Multiaddr remote = tcp_raw->remote_address();
  const Multiaddr local = tcp_raw->local_address();
  auto security = co_await multistream::select_outbound(**tcp_stream, noise_protocols());
  if (!security) co_return std::unexpected(security.error());
  auto secured = co_await secure_outbound(std::move(*tcp_stream), keypair_, peer);
  if (!secured) co_return std::unexpected(secured.error());
  auto muxer = co_await multistream::select_outbound(*secured->stream, yamux_protocols());
  if (!muxer) co_return std::unexpected(muxer.error());
  tcp_raw->cancel_deadline();
  if (shut_down_) co_return fail(Errc::Shutdown, "host is shut down");
  co_return register_connection(std::move(secured->remote_peer), std::move(secured->stream), remote,
                                local, Direction::Outbound);
}

std::shared_ptr<Connection> Swarm::register_connection(PeerId peer,
                                                       std::unique_ptr<NoiseConnection> secured,
                                                       Multiaddr remote, Multiaddr local,
                                                       Direction direction) {
  const ConnectionId id = next_connection_id_++;
  auto session = std::make_shared<YamuxSession>(
      executor_, std::move(secured),
      direction == Direction::Outbound ? YamuxSession::Side::Client : YamuxSession::Side::Server,
      config_.yamux);
  auto connection = std::make_shared<Connection>(id, peer, remote, local, direction, session);
  connections_.emplace(id, connection);
  auto& ids = by_peer_[peer];
  ids.push_back(id);
  const std::size_t count = ids.size();

  std::weak_ptr<Swarm> weak = weak_from_this();
  std::weak_ptr<Connection> weak_connection = connection;
  session->start(
      [weak, weak_connection](std::shared_ptr<MuxedStream> stream) {
        auto self = weak.lock();
        auto conn = weak_connection.lock();
        if (!self || !conn) return stream->reset();
        asio::co_spawn(self->executor_, self->serve_inbound_stream(conn, std::move(stream)),
                       asio::detached);
      },
      [weak, id](const Error& reason) {
        if (auto self = weak.lock()) self->on_connection_closed(id, reason);
      },
      [weak, id](std::size_t open_streams) {
        if (auto self = weak.lock()) self->on_activity(id, open_streams);
      });

  TLOG(DEBUG, kLogTarget, "connection established",
       {{"peer_id", peer.to_text()}, {"remote", remote.to_string()}, {"count", count}});
  emit(ConnectionEstablished{peer, id, remote, direction, count});
  on_activity(id, 0);
  for (const auto& behaviour : behaviours_)
    behaviour->on_connection_established(connection);
  return connection;
}

void Swarm::on_activity(ConnectionId id, std::size_t open_streams) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  if (open_streams > 0) {
    idle_timers_.erase(id);
    return;
  }
  if (idle_timers_.contains(id)) return;
  auto timer = std::make_unique<asio::steady_timer>(executor_, config_.idle_timeout);
  timer->async_wait([weak = weak_from_this(), id](boost::system::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    auto conn = self->connections_.find(id);
    if (conn == self->connections_.end() || conn->second->muxer().stream_count() > 0) return;
    TLOG(DEBUG, kLogTarget, "closing idle connection",
         {{"peer_id", conn->second->peer().to_text()}});
    conn->second->muxer().close();
  });
  idle_timers_[id] = std::move(timer);
}

void Swarm::on_connection_closed(ConnectionId id, const Error& reason) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  auto connection = it->second;
  connections_.erase(it);
  idle_timers_.erase(id);
  std::size_t remaining = 0;
  if (auto peer_it = by_peer_.find(connection->peer()); peer_it != by_peer_.end()) {
    std::erase(peer_it->second, id);
    remaining = peer_it->second.size();
    if (remaining == 0) by_peer_.erase(peer_it);
  }
  TLOG(DEBUG, kLogTarget, "connection closed",
       {{"peer_id", connection->peer().to_text()}, {"cause", reason.to_string()}});
  for (const auto& behaviour : behaviours_)
    behaviour->on_connection_closed(connection);
  emit(ConnectionClosed{connection->peer(), id, connection->remote_address(), remaining,
                        reason.to_string()});
}

Task<void> Swarm::serve_inbound_stream(std::shared_ptr<Connection> connection,
                                       std::shared_ptr<MuxedStream> stream) {
  auto self = shared_from_this();
  const auto protocols = supported_protocols();
  Result<std::string> protocol = fail(Errc::Timeout, "");
  {
    Deadline deadline(executor_, config_.negotiation_timeout,
                      [weak = std::weak_ptr<MuxedStream>(stream)] {
                        if (auto s = weak.lock()) s->reset();
                      });
    protocol = co_await multistream::select_inbound(*stream, protocols);
  }
  if (!protocol) {
    TLOG(DEBUG, kLogTarget, "inbound stream negotiation failed",
         {{"peer_id", connection->peer().to_text()}, {"error", protocol.error().to_string()}});
    stream->reset();
    co_return;
  }
  for (const auto& behaviour : behaviours_) {
    const auto theirs = behaviour->inbound_protocols();
    if (std::find(theirs.begin(), theirs.end(), *protocol) != theirs.end()) {
      // Built as a named value: g++ 12 mishandles temporaries of class type
      // inside a co_await expression.
      NegotiatedStream negotiated{std::move(stream), std::move(*protocol)};
      co_await behaviour->handle_inbound(std::move(connection), std::move(negotiated));
      co_return;
    }
  }
  stream->reset();
}

Task<Result<NegotiatedStream>> Swarm::open_stream(std::shared_ptr<Connection> connection,
                                                  std::span<const std::string> protocols) {
  auto self = shared_from_this();
  auto stream = co_await connection->muxer().open_stream();
  if (!stream) co_return std::unexpected(stream.error());
  Deadline deadline(executor_, config_.negotiation_timeout,
                    [weak = std::weak_ptr<MuxedStream>(*stream)] {
                      if (auto s = weak.lock()) s->reset();
                    });
  auto protocol = co_await multistream::select_outbound(**stream, protocols);
  if (!protocol) {
    (*stream)->reset();
    co_return std::unexpected(protocol.error());
  }
  co_return NegotiatedStream{std::move(*stream), std::move(*protocol)};
}

std::vector<Multiaddr> Swarm::known_addresses(const PeerId& peer) const {
  auto it = known_addresses_.find(peer);
  if (it == known_addresses_.end()) return {};
  return it->second;
}

void Swarm::add_known_addresses(const PeerId& peer, std::span<const Multiaddr> addresses) {
  auto& known = known_addresses_[peer];
  for (const auto& address : addresses) {
    auto plain = address.without_peer_id();
    if (std::find(known.begin(), known.end(), plain) != known.end()) continue;
    if (known.size() >= kMaxKnownAddresses) known.erase(known.begin());
    known.push_back(std::move(plain));
  }
}

bool Swarm::is_connected(const PeerId& peer) const {
  return by_peer_.contains(peer);
}

std::vector<PeerId> Swarm::connected_peers() const {
  std::vector<PeerId> out;
  for (const auto& [peer, ids] : by_peer_)
    out.push_back(peer);
  return out;
}

std::vector<std::shared_ptr<Connection>> Swarm::connections(const PeerId& peer) const {
  std::vector<std::shared_ptr<Connection>> out;
  auto it = by_peer_.find(peer);
  if (it == by_peer_.end()) return out;
  for (auto id : it->second) {
    if (auto c = connections_.find(id); c != connections_.end()) out.push_back(c->second);
  }
  return out;
}

void Swarm::disconnect(const PeerId& peer) {
  for (const auto& connection : connections(peer))
    connection->muxer().close();
}

void Swarm::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  for (auto& listener : listeners_) {
    boost::system::error_code ec;
    listener->acceptor->close(ec);
  }
  std::vector<std::shared_ptr<Connection>> all;
  for (auto& [id, connection] : connections_)
    all.push_back(connection);
  for (auto& connection : all)
    connection->muxer().close();
  idle_timers_.clear();
}

void Swarm::emit(SwarmEvent event) {
  events_.push_back(std::move(event));
  events_changed_.notify_all();
}

std::optional<SwarmEvent> Swarm::poll_event() {
  if (events_.empty()) return std::nullopt;
  SwarmEvent event = std::move(events_.front());
  events_.pop_front();
  events_changed_.notify_all();
  return event;
}

Task<SwarmEvent> Swarm::next_event() {
  auto self = shared_from_this();
  while (events_.empty())
    co_await events_changed_.wait();
  co_return *poll_event();
}

Task<void> Swarm::wait_for_event_room() {
  auto self = shared_from_this();
  while (events_.size() >= config_.event_backlog && !shut_down_)
    co_await events_changed_.wait();
}

}  // namespace tavoku::p2p
