#include "tavoku/p2p/protocols/relay/relay_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay_io.hpp"
#include "tavoku/core/log.hpp"
#include "tavoku/p2p/swarm/swarm.hpp"
#include "tavoku/p2p/transport/circuit_transport.hpp"
#include "tavoku/p2p/util/deadline.hpp"
#include "tavoku/p2p/util/spawn.hpp"

// g++ 12 warns that Asio's coroutine frames are freed by another function
// than the one that allocated them (-Wmismatched-new-delete) when it inlines
// the frame allocator; Asio pairs them correctly (see upgrader.cpp).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tavoku::p2p::relay {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kLogTarget = "tavoku_p2p::relay::client";
// Renewals are never closer together than this, whatever the relay says.
constexpr auto kMinRenewalWait = std::chrono::milliseconds(500);

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What is left of a reservation that ends at expire (Unix seconds).
Clock::duration remaining_until(std::uint64_t expire) {
  const auto end = std::chrono::system_clock::time_point(
      std::chrono::seconds(static_cast<std::int64_t>(expire)));
  return std::chrono::duration_cast<Clock::duration>(end - std::chrono::system_clock::now());
}

Multiaddr circuit_component() {
  return Multiaddr::from_components({Component{Protocol::P2pCircuit, {}}});
}

// How a peer is reached through relay over connection: the relay's
// address, its id, then /p2p-circuit (the peer's own id is kept apart, as
// for any connection).
Multiaddr circuit_address(const Connection& connection, const PeerId& relay) {
  return connection.remote_address().with_peer_id(relay).encapsulate(circuit_component());
}

Deadline reset_after(const asio::any_io_executor& executor, Clock::duration after,
                     const std::shared_ptr<MuxedStream>& stream) {
  return Deadline(executor, after, [weak = std::weak_ptr<MuxedStream>(stream)] {
    if (auto s = weak.lock()) s->reset();
  });
}

Task<void> answer_stop(MuxedStream& stream, Status status) {
  StopMessage reply;
  reply.type = StopMessage::Type::Status;
  reply.status = status;
  if (co_await send_message(stream, reply)) co_await stream.close_write();
}

// The hop exchange's answer as a result: the message when the relay said
// OK, Io naming its status otherwise.
Result<HopMessage> accepted(Result<HopMessage> reply, std::string_view what) {
  if (!reply) return reply;
  if (reply->type != HopMessage::Type::Status || !reply->status) {
    return fail(Errc::Protocol, "relay answered " + std::string(what) + " with no status");
  }
  if (*reply->status != Status::Ok) {
    return fail(Errc::Io,
                "relay refused the " + std::string(what) + ": " + status_name(*reply->status));
  }
  return reply;
}

}  // namespace

// One relay listener's state, shared by the listener the swarm holds and
// the loop that keeps its reservation.
struct RelayClient::Listening {
  Listening(const asio::any_io_executor& executor, CircuitAddress where)
      : circuit(std::move(where)),
        address(circuit.relay_address.encapsulate(circuit_component())),
        timer(executor) {}
  CircuitAddress circuit;
  Multiaddr address;  // what the swarm reports: <relay addr>/p2p/<relay>/p2p-circuit
  InboundHandlers handlers;
  bool closed = false;
  bool reported = false;
  std::weak_ptr<Connection> connection;  // the one the reservation rides on
  std::optional<Clock::time_point> expires;
  std::optional<Limit> limit;
  // The wait before the next renewal or retry; cancelled to look at once.
  asio::steady_timer timer;

  bool holds_reservation(Clock::time_point now) const {
    auto c = connection.lock();
    return !closed && expires && *expires > now && c && !c->is_closed();
  }
};

struct RelayClient::Reserved {
  std::shared_ptr<Connection> connection;
  Reservation reservation;
  std::optional<Limit> limit;
};

class RelayClient::Listener final : public TransportListener {
 public:
  Listener(std::weak_ptr<RelayClient> client, std::shared_ptr<Listening> listening)
      : client_(std::move(client)), listening_(std::move(listening)) {}
  ~Listener() override { close(); }

  std::vector<Multiaddr> addresses() const override {
    if (!listening_->reported || listening_->closed) return {};
    return {listening_->address};
  }
  void close() override {
    if (auto client = client_.lock()) {
      client->stop_listening(*listening_);
    } else {
      listening_->closed = true;
      listening_->timer.cancel();
    }
  }

 private:
  std::weak_ptr<RelayClient> client_;
  std::shared_ptr<Listening> listening_;
};

RelayClient::~RelayClient() = default;

void RelayClient::attach(std::weak_ptr<Swarm> swarm, std::size_t slot) {
  Behaviour::attach(swarm, slot);
  if (auto s = swarm.lock())
    events_.emplace(s->executor(), s->event_signal(), config_.event_capacity);
}

std::vector<std::string> RelayClient::inbound_protocols() const {
  return {std::string(kStopProtocolId)};
}

std::shared_ptr<Transport> RelayClient::transport() {
  return std::make_shared<CircuitTransport>(shared_from_this());
}

bool RelayClient::has_reservation(const PeerId& relay) const {
  return listener_for(relay) != nullptr;
}

std::shared_ptr<RelayClient::Listening> RelayClient::listener_for(const PeerId& relay) const {
  const auto now = Clock::now();
  for (const auto& listening : listeners_) {
    if (listening->circuit.relay == relay && listening->holds_reservation(now)) return listening;
  }
  return nullptr;
}

void RelayClient::on_swarm_event(const FromSwarm& event) {
  if (const auto* ended = std::get_if<ConnectionEnded>(&event)) {
    // A reservation dies with its connection: wake its loop to say so.
    for (const auto& listening : listeners_) {
      if (listening->connection.lock() == ended->connection) listening->timer.cancel();
    }
  } else if (std::holds_alternative<HostShutdown>(event)) {
    for (const auto& listening : listeners_) {
      listening->closed = true;
      listening->timer.cancel();
    }
    listeners_.clear();
    events_->close();
  }
}

void RelayClient::hold_connection(const std::shared_ptr<Connection>& connection) {
  if (!connection) return;
  const auto now = Clock::now();
  bool needed = false;
  for (const auto& listening : listeners_) {
    if (listening->connection.lock() == connection && listening->holds_reservation(now)) {
      needed = true;
    }
  }
  connection->keep_alive(slot(), needed);
}

void RelayClient::stop_listening(Listening& listening) {
  listening.closed = true;
  listening.timer.cancel();
  std::erase_if(listeners_, [&](const auto& l) { return l.get() == &listening; });
  hold_connection(listening.connection.lock());
}

Result<std::unique_ptr<TransportListener>> RelayClient::listen(const Multiaddr& address,
                                                               InboundHandlers handlers) {
  auto swarm = this->swarm();
  if (!swarm) return fail(Errc::Shutdown, "host is gone");
  auto circuit = parse_circuit_address(address);
  if (!circuit || circuit->target) {
    return fail(Errc::InvalidArgument, "not a relay listen address: " + address.to_string());
  }
  if (circuit->relay == swarm->local_peer_id()) {
    return fail(Errc::InvalidArgument, "cannot listen through ourselves");
  }
  if (listeners_.size() >= config_.max_listeners) {
    return fail(Errc::LimitReached, "too many relay listeners");
  }
  auto listening = std::make_shared<Listening>(swarm->executor(), std::move(*circuit));
  listening->handlers = std::move(handlers);
  listeners_.push_back(listening);
  spawn(swarm->executor(), reservation_loop(listening), "relay reservation");
  return std::make_unique<Listener>(weak_from_this(), std::move(listening));
}

Task<Result<std::shared_ptr<Connection>>> RelayClient::relay_connection(
    const PeerId& relay, const Multiaddr& relay_address) {
  auto self = shared_from_this();
  auto swarm = this->swarm();
  if (!swarm) co_return fail(Errc::Shutdown, "host is gone");
  for (const auto& connection : swarm->connections(relay)) {
    if (!connection->is_closed() && !connection->is_relayed()) co_return connection;
  }
  std::vector<Multiaddr> addresses;
  if (relay_address.components().size() > 1) {
    addresses.push_back(relay_address);
  } else {
    // Only /p2p/<relay>: the address book's direct addresses. A relay is
    // never reached through another relay (two relays known through each
    // other would dial each other for ever).
    for (auto& known : swarm->known_addresses(relay)) {
      if (!known.has(Protocol::P2pCircuit)) addresses.push_back(std::move(known));
    }
    if (addresses.empty()) co_return fail(Errc::InvalidArgument, "no direct address of the relay");
  }
  co_return co_await swarm->dial(relay, std::move(addresses));
}

Task<Result<RelayClient::Reserved>> RelayClient::reserve(Listening& listening) {
  auto self = shared_from_this();
  auto swarm = this->swarm();
  if (!swarm) co_return fail(Errc::Shutdown, "host is gone");
  // A renewal goes over the connection the reservation rides on: the relay
  // keeps one reservation per connection.
  std::shared_ptr<Connection> connection = listening.connection.lock();
  if (!connection || connection->is_closed()) {
    auto reached =
        co_await relay_connection(listening.circuit.relay, listening.circuit.relay_address);
    if (!reached) co_return std::unexpected(reached.error());
    connection = *reached;
  }
  const auto until = Clock::now() + config_.stream_timeout;
  const std::vector<std::string> protocols{std::string(kHopProtocolId)};
  auto opened = co_await swarm->open_stream(connection, protocols, until);
  if (!opened) co_return std::unexpected(opened.error());
  auto stream = opened->stream;
  auto cut = reset_after(swarm->executor(), until - Clock::now(), stream);
  HopMessage request;
  request.type = HopMessage::Type::Reserve;
  if (auto sent = co_await send_message(*stream, request); !sent) {
    co_return std::unexpected(sent.error());
  }
  auto reply = accepted(co_await read_hop(*stream), "reservation");
  if (!reply) {
    stream->reset();
    co_return std::unexpected(reply.error());
  }
  co_await stream->close_write();
  if (!reply->reservation) co_return fail(Errc::Protocol, "reservation accepted without details");
  if (static_cast<std::int64_t>(reply->reservation->expire) <= unix_now()) {
    co_return fail(Errc::Protocol, "reservation expired already");
  }
  co_return Reserved{std::move(connection), std::move(*reply->reservation), reply->limit};
}

Task<void> RelayClient::reservation_loop(std::shared_ptr<Listening> listening) {
  auto self = shared_from_this();
  const PeerId relay = listening->circuit.relay;
  std::size_t failures = 0;
  bool renewal = false;
  auto give_up = [&](const Error& error) {
    TLOG(DEBUG, kLogTarget, "relay listener stopped",
         {{"relay_peer_id", relay.to_text()}, {"error", error.to_string()}});
    stop_listening(*listening);
    if (listening->handlers.closed) listening->handlers.closed(error);
  };
  while (!listening->closed) {
    auto reserved = co_await reserve(*listening);
    if (listening->closed) co_return;
    Clock::duration wait{};
    if (reserved) {
      failures = 0;
      const auto remaining = remaining_until(reserved->reservation.expire);
      listening->connection = reserved->connection;
      listening->expires = Clock::now() + remaining;
      listening->limit = reserved->limit;
      hold_connection(reserved->connection);
      if (!listening->reported) {
        listening->reported = true;
        if (listening->handlers.address_added)
          listening->handlers.address_added(listening->address);
      }
      TLOG(DEBUG, kLogTarget, "reservation accepted",
           {{"relay_peer_id", relay.to_text()}, {"renewal", renewal}});
      events_->offer(
          ReservationAccepted{relay, renewal, reserved->limit, reserved->reservation.expire});
      renewal = true;
      wait = std::max<Clock::duration>(
          std::chrono::duration_cast<Clock::duration>(remaining * config_.renew_at),
          kMinRenewalWait);
    } else {
      ++failures;
      TLOG(DEBUG, kLogTarget, "reservation failed",
           {{"relay_peer_id", relay.to_text()}, {"error", reserved.error().to_string()}});
      events_->offer(ReservationFailed{relay, renewal, reserved.error()});
      const bool lapsed = renewal && !listening->holds_reservation(Clock::now());
      if (failures >= config_.max_attempts || lapsed) co_return give_up(reserved.error());
      wait = config_.first_retry;
      for (std::size_t i = 1; i < failures && wait < config_.max_retry; ++i)
        wait *= 2;
      wait = std::min(wait, config_.max_retry);
      if (renewal && listening->expires) {
        // Try again while the reservation still holds, not after.
        const auto left = *listening->expires - Clock::now();
        wait = std::min(wait, std::max<Clock::duration>(left / 2, kMinRenewalWait));
      }
    }
    listening->timer.expires_after(wait);
    co_await listening->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (listening->closed) co_return;
    if (listening->reported && !listening->holds_reservation(Clock::now())) {
      // The connection ended (or the reservation ran out unrenewed): the
      // relay has forgotten us, and the node asks again once it is back.
      const Error lost(Errc::Closed, "reservation lost: connection to the relay ended or expired");
      events_->offer(ReservationFailed{relay, true, lost});
      co_return give_up(lost);
    }
  }
}

Task<Result<UpgradedConnection>> RelayClient::dial(Multiaddr address, DialOptions options) {
  auto self = shared_from_this();
  auto swarm = this->swarm();
  if (!swarm) co_return fail(Errc::Shutdown, "host is gone");
  auto circuit = parse_circuit_address(address);
  if (!circuit || !circuit->target) {
    co_return fail(Errc::InvalidArgument, "not a relayed address: " + address.to_string());
  }
  const PeerId target = *circuit->target;
  if (options.expected_peer && *options.expected_peer != target) {
    co_return fail(Errc::InvalidArgument, "address names another peer");
  }
  if (target == swarm->local_peer_id() || circuit->relay == swarm->local_peer_id()) {
    co_return fail(Errc::InvalidArgument, "cannot relay to or through ourselves");
  }
  auto connection = co_await relay_connection(circuit->relay, circuit->relay_address);
  if (!connection) co_return std::unexpected(connection.error());
  const std::vector<std::string> protocols{std::string(kHopProtocolId)};
  auto opened = co_await swarm->open_stream(*connection, protocols, options.deadline);
  if (!opened) co_return std::unexpected(opened.error());
  auto stream = opened->stream;
  Result<HopMessage> reply = fail(Errc::Timeout, "");
  {
    const auto until = std::min(options.deadline, Clock::now() + config_.stream_timeout);
    auto cut = reset_after(swarm->executor(), until - Clock::now(), stream);
    HopMessage request;
    request.type = HopMessage::Type::Connect;
    request.peer = Peer{target, {}};
    if (auto sent = co_await send_message(*stream, request); !sent) {
      co_return std::unexpected(sent.error());
    }
    reply = accepted(co_await read_hop(*stream), "circuit");
  }
  if (!reply) {
    stream->reset();
    co_return std::unexpected(reply.error());
  }
  // From here on the hop stream carries the peer's bytes.
  const Multiaddr remote = circuit_address(**connection, circuit->relay);
  const Multiaddr local = (*connection)->local_address().encapsulate(circuit_component());
  std::unique_ptr<ByteStream> raw = std::make_unique<MuxedByteStream>(stream);
  auto upgraded =
      co_await swarm->upgrader().upgrade(std::move(raw), options.role.value_or(Role::Initiator),
                                         target, options.deadline, remote, local);
  if (!upgraded) co_return std::unexpected(upgraded.error());
  upgraded->limited = true;
  TLOG(DEBUG, kLogTarget, "outbound circuit established",
       {{"relay_peer_id", circuit->relay.to_text()}, {"peer_id", target.to_text()}});
  events_->offer(OutboundCircuitEstablished{circuit->relay, target, reply->limit});
  co_return std::move(*upgraded);
}

Task<void> RelayClient::handle_inbound(std::shared_ptr<Connection> connection,
                                       NegotiatedStream negotiated) {
  auto self = shared_from_this();
  auto swarm = this->swarm();
  if (!swarm) co_return;
  auto stream = negotiated.stream;
  const PeerId relay = connection->peer();
  std::optional<UpgradeTicket> ticket;
  std::shared_ptr<Listening> listening;
  PeerId source = relay;
  std::optional<Limit> limit;
  {
    auto cut = reset_after(swarm->executor(), config_.stream_timeout, stream);
    auto request = co_await read_stop(*stream);
    std::optional<Status> refusal;
    if (!request) {
      if (!is_malformed(request.error())) co_return stream->reset();
      refusal = Status::MalformedMessage;
    } else if (request->type != StopMessage::Type::Connect) {
      refusal = Status::UnexpectedMessage;
    } else if (!request->peer) {
      refusal = Status::MalformedMessage;
    } else if (listening = listener_for(relay); !listening || connection->is_relayed()) {
      // Only a relay that holds our reservation may hand us circuits.
      refusal = Status::NoReservation;
    } else {
      ticket = listening->handlers.admit(circuit_address(*connection, relay));
      if (!ticket) refusal = Status::ResourceLimitExceeded;
    }
    if (refusal) {
      TLOG(DEBUG, kLogTarget, "inbound circuit refused",
           {{"relay_peer_id", relay.to_text()}, {"status", status_name(*refusal)}});
      co_await answer_stop(*stream, *refusal);
      co_return;
    }
    source = request->peer->id;
    limit = request->limit;
    StopMessage reply;
    reply.type = StopMessage::Type::Status;
    reply.status = Status::Ok;
    if (!co_await send_message(*stream, reply)) co_return stream->reset();
  }
  auto handlers = listening->handlers;
  const Multiaddr remote = circuit_address(*connection, relay);
  std::unique_ptr<ByteStream> raw = std::make_unique<MuxedByteStream>(stream);
  auto upgraded = co_await swarm->upgrader().upgrade(std::move(raw), Role::Responder, source,
                                                     Clock::now() + config_.upgrade_timeout, remote,
                                                     listening->address);
  if (!upgraded) {
    if (handlers.failed) handlers.failed(remote, upgraded.error());
    co_return;
  }
  upgraded->limited = true;
  TLOG(DEBUG, kLogTarget, "inbound circuit established",
       {{"relay_peer_id", relay.to_text()}, {"peer_id", source.to_text()}});
  events_->offer(InboundCircuitEstablished{relay, source, limit});
  handlers.established(std::move(*upgraded), std::move(*ticket));
}

}  // namespace tavoku::p2p::relay
