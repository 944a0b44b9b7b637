/*
 * Grants reservations to connected peers and joins a client's stream to a stream of a reserved
 * peer, copying bytes both ways. handle_inbound reads one hop message and passes the stream to
 * reserve or connect; connect finds the target's reservation, asks the target on a stop stream,
 * and splice then runs one pump for each direction. reservations_ is keyed by connection id and
 * purged before it is counted or searched, and a CircuitSlot keeps the circuit counters right for
 * as long as connect runs. The coroutines hold a shared pointer to the server, because it could
 * otherwise go away while they are suspended.
 */
#include "tavoku/p2p/protocols/relay/relay_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay_io.hpp"
#include "tavoku/core/log.hpp"
#include "tavoku/p2p/swarm/swarm.hpp"
#include "tavoku/p2p/util/deadline.hpp"
#include "tavoku/p2p/util/token_bucket.hpp"

// g++ 12 warns that Asio's coroutine frames are freed by another function
// than the one that allocated them (-Wmismatched-new-delete) when it inlines
// the frame allocator; Asio pairs them correctly (see upgrader.cpp).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tavoku::p2p::relay {
namespace asio = boost::asio;
namespace {

constexpr const char* kLogTarget = "tavoku_p2p::relay::server";
constexpr std::size_t kPumpBuffer = 16 * 1024;
// The smallest burst a capped circuit allows, so small caps still pass a
// full read at once.
constexpr std::uint64_t kMinBurst = 64 * 1024;

// Wall-clock seconds, for times sent to clients. Local expiry uses the steady clock, which does
// not jump when the system time is set.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The IP address part of a connection's remote address, which per-IP
// limits count by.
std::string ip_of(const Multiaddr& address) {
  // Only the first component counts, so connections from one host on different ports share a
  // limit. Addresses without components all count under the empty string.
  const auto& components = address.components();
  if (components.empty()) return {};
  return Multiaddr::from_components({components.front()}).to_string();
}

// Resets the stream unless the returned Deadline is gone by then, so callers keep it in the scope
// it should cover. The weak pointer keeps a waiting timer from holding a finished stream in
// memory.
Deadline reset_after(const asio::any_io_executor& executor,
                     std::chrono::steady_clock::duration after,
                     const std::shared_ptr<MuxedStream>& stream) {
  return Deadline(executor, after, [weak = std::weak_ptr<MuxedStream>(stream)] {
    if (auto s = weak.lock()) s->reset();
  });
}

// Tells the client how its request ended and finishes our side.
Task<void> answer(MuxedStream& stream, Status status) {
  HopMessage reply;
  reply.type = HopMessage::Type::Status;
  reply.status = status;
  if (co_await send_message(stream, reply)) co_await stream.close_write();
}

}  // namespace

// A circuit's place under the limits, from the request until the circuit
// ends.
class RelayServer::CircuitSlot {
 public:
  // Counts the circuit for both ends: a peer with circuits to two others stands at 2, each of them
  // at 1. Source and target must differ, or one circuit would count twice for the same peer;
  // connect refuses that case beforehand.
  CircuitSlot(RelayServer& server, PeerId source, PeerId target)
      : server_(server), source_(std::move(source)), target_(std::move(target)) {
    ++server_.circuits_;
    ++server_.circuits_per_peer_[source_];
    ++server_.circuits_per_peer_[target_];
  }
  ~CircuitSlot() {
    --server_.circuits_;
    for (const PeerId* peer : {&source_, &target_}) {
      auto it = server_.circuits_per_peer_.find(*peer);
      // Entries that reach zero are removed, so the map holds only peers with a circuit and does
      // not grow with every peer ever seen.
      if (it != server_.circuits_per_peer_.end() && --it->second == 0) {
        server_.circuits_per_peer_.erase(it);
      }
    }
  }
  // A copy would count down a second time for the same circuit.
  CircuitSlot(const CircuitSlot&) = delete;
  CircuitSlot& operator=(const CircuitSlot&) = delete;

 private:
  RelayServer& server_;
  PeerId source_;
  PeerId target_;
};

std::vector<std::string> RelayServer::inbound_protocols() const {
  // Only hop streams are accepted; stop streams are opened by the relay itself, in connect.
  return {std::string(kHopProtocolId)};
}

void RelayServer::on_swarm_event(const FromSwarm& event) {
  if (const auto* ended = std::get_if<ConnectionEnded>(&event)) {
    // Reservations belong to a connection, not a peer, so those the same peer holds on other
    // connections stay.
    reservations_.erase(ended->connection->id());
  } else if (std::holds_alternative<HostShutdown>(event)) {
    reservations_.clear();
  }
}

std::size_t RelayServer::reservation_count() {
  purge();
  return reservations_.size();
}

// Drops reservations that have run out or whose connection is gone. It runs from each expiry timer
// and also before counts and lookups, so these do not depend on a timer having fired.
void RelayServer::purge() {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(reservations_, [&](const auto& entry) {
    const auto& held = entry.second;
    auto connection = held.connection.lock();
    const bool gone = held.expires <= now || !connection || connection->is_closed();
    // Takes back the hold that reserve put on the connection. Without this an expired reservation
    // would go on keeping an idle connection open.
    if (gone && connection) connection->keep_alive(slot(), false);
    return gone;
  });
}

std::optional<Limit> RelayServer::limit() const {
  Limit limit;
  // Clamped before the cast, so a very long duration becomes 4294967295 seconds instead of
  // wrapping to a short one.
  limit.duration = static_cast<std::uint32_t>(std::min<std::int64_t>(
      config_.circuit_duration.count(), std::numeric_limits<std::uint32_t>::max()));
  limit.data = config_.circuit_data_limit;
  // Zero means unlimited for each value; with both at zero the limit is left out of the message
  // altogether.
  if (limit.duration == 0 && limit.data == 0) return std::nullopt;
  return limit;
}

Task<void> RelayServer::handle_inbound(std::shared_ptr<Connection> connection,
                                       NegotiatedStream negotiated) {
  auto self = shared_from_this();
  auto swarm = this->swarm();
  if (!swarm) co_return;
  auto stream = negotiated.stream;
  // Only a starting value, as a Result cannot be empty; the read below replaces it.
  Result<HopMessage> request = fail(Errc::Timeout, "");
  {
    // Covers the read and the malformed answer. It ends with this block, since reserve and connect
    // set deadlines of their own.
    auto cut = reset_after(swarm->executor(), config_.stream_timeout, stream);
    request = co_await read_hop(*stream);
    if (!request && is_malformed(request.error())) {
      TLOG(DEBUG, kLogTarget, "malformed hop message",
           {{"peer_id", connection->peer().to_text()}, {"error", request.error().to_string()}});
      // Answered and finished on our side; the muxer resets the stream if
      // the client never finishes its own.
      co_await answer(*stream, Status::MalformedMessage);
      co_return;
    }
  }
  if (!request) {
    // The stream ended or timed out, so there is no one to answer.
    stream->reset();
    co_return;
  }
  switch (request->type) {
    case HopMessage::Type::Reserve:
      co_await reserve(std::move(connection), std::move(stream));
      break;
    case HopMessage::Type::Connect:
      co_await connect(std::move(connection), std::move(stream), std::move(*request));
      break;
    // A status is only ever an answer, so a client that opens with one has broken the order of the
    // exchange.
    case HopMessage::Type::Status: {
      auto cut = reset_after(swarm->executor(), config_.stream_timeout, stream);
      co_await answer(*stream, Status::UnexpectedMessage);
      break;
    }
  }
}

Task<void> RelayServer::reserve(std::shared_ptr<Connection> connection,
                                std::shared_ptr<MuxedStream> stream) {
  auto self = shared_from_this();
  auto swarm = this->swarm();
  if (!swarm) co_return;
  auto cut = reset_after(swarm->executor(), config_.stream_timeout, stream);
  const PeerId& peer = connection->peer();
  // Expired entries must go first, or they would count against the limits below and could pass for
  // a renewal.
  purge();
  std::optional<Status> refusal;
  std::string reason;
  if (connection->is_relayed()) {
    // A reservation is only as good as the connection it rides on; one
    // through another relay would make us a relay of relays.
    refusal = Status::PermissionDenied;
    reason = "connection is relayed";
  } else if (!reservations_.contains(connection->id())) {
    // The limits apply to new reservations only; a connection that already holds one may renew it
    // even when the relay is full. With two allowed per peer, a peer holding two is refused on a
    // third connection but can still renew on the first two.
    const std::string ip = ip_of(connection->remote_address());
    std::size_t of_peer = 0, of_ip = 0;
    for (const auto& [id, held] : reservations_) {
      of_peer += held.peer == peer;
      of_ip += held.ip == ip;
    }
    if (reservations_.size() >= config_.max_reservations) {
      reason = "too many reservations";
    } else if (of_peer >= config_.max_reservations_per_peer) {
      reason = "too many reservations of this peer";
    } else if (of_ip >= config_.max_reservations_per_ip) {
      reason = "too many reservations from this address";
    }
    if (!reason.empty()) refusal = Status::ReservationRefused;
  }
  if (refusal) {
    TLOG(DEBUG, kLogTarget, "reservation refused",
         {{"peer_id", peer.to_text()}, {"reason", reason}});
    co_await answer(*stream, *refusal);
    co_return;
  }

  // Has to be read before the insert below, after which the answer would always be yes.
  const bool renewal = reservations_.contains(connection->id());
  const std::uint64_t expire =
      unix_now() + static_cast<std::uint64_t>(config_.reservation_ttl.count());
  const auto expires = std::chrono::steady_clock::now() + config_.reservation_ttl;
  // Held owns the timer. Renewing replaces the Held and so destroys the old timer, which cancels
  // its wait; the handler then sees an error and does not purge.
  auto expiry = std::make_shared<asio::steady_timer>(swarm->executor(), expires);
  expiry->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (auto server = weak.lock(); server && !ec) server->purge();
  });
  reservations_.insert_or_assign(connection->id(), Held{peer, ip_of(connection->remote_address()),
                                                        expires, connection, expiry});
  // The reservation lasts as long as this connection: keep it open.
  connection->keep_alive(slot(), true);

  Reservation reservation;
  reservation.expire = expire;
  // These are the addresses at which others can reach the client's relay. Circuit addresses are
  // skipped, as they lead through a further relay, and do not use up the maximum.
  for (const auto& address : swarm->advertised_addresses()) {
    if (reservation.addrs.size() >= config_.max_reservation_addrs) break;
    if (address.has(Protocol::P2pCircuit)) continue;
    reservation.addrs.push_back(address.with_peer_id(swarm->local_peer_id()));
  }
  // Carries the same wall-clock expiry as the reply, so the signed and the plain value agree.
  reservation.voucher = make_voucher(swarm->keypair(), peer, expire);
  HopMessage reply;
  reply.type = HopMessage::Type::Status;
  reply.status = Status::Ok;
  reply.reservation = std::move(reservation);
  reply.limit = limit();
  TLOG(DEBUG, kLogTarget, "reservation accepted",
       {{"peer_id", peer.to_text()}, {"renewal", renewal}});
  if (co_await send_message(*stream, reply)) co_await stream->close_write();
}

Task<void> RelayServer::connect(std::shared_ptr<Connection> connection,
                                std::shared_ptr<MuxedStream> stream, HopMessage request) {
  auto self = shared_from_this();
  auto swarm = this->swarm();
  if (!swarm) co_return;
  // Declared outside the block so that the place stays taken while splice runs, and after self, so
  // that it is released before the server can go away.
  std::optional<CircuitSlot> slot_held;
  std::shared_ptr<MuxedStream> stop;
  {
    // Runs over the whole setup, including the wait for the target, but must not outlive this
    // block: it would cut an established circuit after stream_timeout.
    auto cut = reset_after(swarm->executor(), config_.stream_timeout, stream);
    const PeerId& source = connection->peer();
    // Captures locals by reference, so its task has to be awaited on the spot, as every caller
    // here does.
    auto refuse = [&](Status status, const char* reason) -> Task<void> {
      TLOG(DEBUG, kLogTarget, "circuit refused",
           {{"peer_id", source.to_text()}, {"status", status_name(status)}, {"reason", reason}});
      co_await answer(*stream, status);
    };
    if (connection->is_relayed()) co_return co_await refuse(Status::PermissionDenied, "relayed");
    if (!request.peer) co_return co_await refuse(Status::MalformedMessage, "no target peer");
    const PeerId target = request.peer->id;
    purge();
    std::shared_ptr<Connection> target_connection;
    // A peer may hold reservations on several connections; the first one still alive is used.
    for (const auto& [id, held] : reservations_) {
      if (held.peer == target) {
        target_connection = held.connection.lock();
        if (target_connection) break;
      }
    }
    if (!target_connection) co_return co_await refuse(Status::NoReservation, "no reservation");
    if (target == source) co_return co_await refuse(Status::PermissionDenied, "circuit to itself");
    auto count = [&](const PeerId& peer) {
      auto it = circuits_per_peer_.find(peer);
      return it == circuits_per_peer_.end() ? std::size_t{0} : it->second;
    };
    if (circuits_ >= config_.max_circuits || count(source) >= config_.max_circuits_per_peer ||
        count(target) >= config_.max_circuits_per_peer) {
      co_return co_await refuse(Status::ResourceLimitExceeded, "too many circuits");
    }
    // No suspension lies between the count above and this line, so another request on the same
    // thread cannot slip in and take the last place. Each early return below gives the place back.
    slot_held.emplace(*this, source, target);

    // The other half: the target accepts (or not) on a stop stream.
    const auto until = std::chrono::steady_clock::now() + config_.stream_timeout;
    const std::vector<std::string> protocols{std::string(kStopProtocolId)};
    auto opened = co_await swarm->open_stream(target_connection, protocols, until);
    if (!opened) co_return co_await refuse(Status::ConnectionFailed, "cannot reach target");
    stop = opened->stream;
    auto stop_cut = reset_after(swarm->executor(), config_.stream_timeout, stop);
    StopMessage offer;
    offer.type = StopMessage::Type::Connect;
    // The target learns who is calling but gets no addresses, and is told the same limit as the
    // client.
    offer.peer = Peer{source, {}};
    offer.limit = limit();
    Result<StopMessage> accepted = fail(Errc::Closed, "");
    if (auto sent = co_await send_message(*stop, offer); sent) {
      accepted = co_await read_stop(*stop);
    }
    // A missing status compares unequal to Ok, so an answer without one counts as a refusal, like
    // a failed read.
    if (!accepted || accepted->type != StopMessage::Type::Status ||
        accepted->status != Status::Ok) {
      stop->reset();
      co_return co_await refuse(Status::ConnectionFailed, "target declined");
    }
    HopMessage reply;
    reply.type = HopMessage::Type::Status;
    reply.status = Status::Ok;
    reply.limit = limit();
    // The client hears Ok only after the target has accepted, as it may send data right away. If
    // the reply fails, the target's stream is reset too, since nobody is left to use it.
    if (!co_await send_message(*stream, reply)) {
      stop->reset();
      stream->reset();
      co_return;
    }
  }
  TLOG(DEBUG, kLogTarget, "circuit established",
       {{"source", connection->peer().to_text()}, {"target", request.peer->id.to_text()}});
  co_await splice(std::move(stream), std::move(stop), request.peer->id.to_text());
}

Task<void> RelayServer::splice(std::shared_ptr<MuxedStream> source,
                               std::shared_ptr<MuxedStream> target, std::string what) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  auto swarm = this->swarm();
  if (!swarm) co_return;
  // Must live until both pumps are done: it resets both streams when the time is up, which ends
  // their reads and writes.
  std::optional<Deadline> duration;
  if (config_.circuit_duration.count() > 0) {
    duration.emplace(
        swarm->executor(), config_.circuit_duration,
        [s = std::weak_ptr<MuxedStream>(source), t = std::weak_ptr<MuxedStream>(target), what] {
          TLOG(DEBUG, kLogTarget, "circuit duration limit reached", {{"target", what}});
          if (auto a = s.lock()) a->reset();
          if (auto b = t.lock()) b->reset();
        });
  }
  // Waits for both directions, so when one side finishes sending, the other can still send its
  // answer. A failure in either pump resets both streams, which ends the other pump too.
  auto both = pump(source, target) && pump(target, source);
  co_await std::move(both);
}

Task<void> RelayServer::pump(std::shared_ptr<MuxedStream> from, std::shared_ptr<MuxedStream> to) {
  auto self = shared_from_this();
  const auto executor = co_await asio::this_coro::executor;
  std::vector<std::uint8_t> buffer(kPumpBuffer);
  // Counter and bucket belong to this pump, so the data cap and the rate apply to each direction
  // separately.
  std::uint64_t carried = 0;
  TokenBucket bucket(config_.circuit_bytes_per_second,
                     std::max(config_.circuit_bytes_per_second, kMinBurst),
                     std::chrono::steady_clock::now());
  asio::steady_timer pause(executor);
  auto cut_both = [&] {
    from->reset();
    to->reset();
  };
  for (;;) {
    auto n = co_await from->read_some(buffer);
    if (!n) co_return cut_both();
    // Zero bytes means the sender has finished. Only the write side of the other stream is closed,
    // which passes the half-close on and leaves the opposite direction running.
    if (*n == 0) {
      co_await to->close_write();
      co_return;
    }
    carried += *n;
    // Checked before forwarding, so the chunk that crosses the cap is not sent. With a cap of 1000
    // and 900 bytes carried, a read of 200 makes 1100 and ends the circuit with 900 passed on;
    // exactly 1000 still goes through.
    if (config_.circuit_data_limit != 0 && carried > config_.circuit_data_limit) {
      TLOG(DEBUG, kLogTarget, "circuit data limit reached", {{"bytes", carried}});
      co_return cut_both();
    }
    // The chunk is held back until the bucket allows it, and nothing more is read meanwhile, so a
    // fast sender is slowed down instead of filling memory.
    const auto wait = bucket.take(*n, std::chrono::steady_clock::now());
    if (wait > std::chrono::steady_clock::duration::zero()) {
      pause.expires_after(wait);
      // as_tuple hands a cancelled wait back as a value; without it the error would be thrown out
      // of the pump.
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // A view into the buffer, so the write has to finish before the next read overwrites it.
    const core::ByteView chunk(buffer.data(), *n);
    if (!co_await to->write(chunk)) co_return cut_both();
  }
}

}  // namespace tavoku::p2p::relay
