/*
 * Carries one request and one response per stream, each as a CBOR byte string that ends where the
 * sender closes its write side. Inbound, handle_inbound reads a request within byte budgets,
 * pushes it as an event with a ResponseChannel, sleeps on the slot shared with that channel and
 * then writes the answer. Outbound, send_request spawns request(), which waits for a place, opens
 * a stream, runs exchange() and reports the outcome as an event. Both directions count against the
 * same per-connection stream limit. Deadlines and connection loss work by setting a flag and then
 * waking waiters, so a wait loop must check its flags again after waking. attach() has to come
 * first, as it creates the event queue and the notifiers.
 */
#include "tavoku/p2p/protocols/request_response.hpp"

#include "tavoku/core/log.hpp"
#include "tavoku/p2p/protocols/cbor_bytes.hpp"
#include "tavoku/p2p/swarm/swarm.hpp"
#include "tavoku/p2p/util/deadline.hpp"
#include "tavoku/p2p/util/spawn.hpp"

namespace tavoku::p2p::request_response {
namespace asio = boost::asio;
namespace {

constexpr const char* kLogTarget = "tavoku_p2p::request_response";
// Size of a single read, and also the headroom read_request reserves ahead for a request that
// announces no length.
constexpr std::size_t kReadChunk = 64 * 1024;

// Reads the rest of stream through a CBOR decoder with a limit.
Task<Result<core::Bytes>> read_encoded(MuxedStream& stream, std::size_t max_encoded) {
  cbor::BytesDecoder decoder(max_encoded);
  std::vector<std::uint8_t> buffer(kReadChunk);
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n) co_return std::unexpected(n.error());
    // A read of 0 is the end of the stream and the only way to a successful result. A peer that
    // answers but keeps its side open holds this loop until request()'s deadline resets the
    // stream.
    if (*n == 0) co_return decoder.finish();
    if (auto fed = decoder.feed({buffer.data(), *n}); !fed) co_return std::unexpected(fed.error());
  }
}

}  // namespace

// The slot held so far is abandoned before it is replaced, or the handler waiting on it would
// sleep until its deadline. Without the self check, a self-assignment would abandon the channel's
// own request.
ResponseChannel& ResponseChannel::operator=(ResponseChannel&& other) noexcept {
  if (this != &other) {
    abandon();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

ResponseChannel::~ResponseChannel() {
  abandon();
}

void ResponseChannel::abandon() {
  // Marks the slot only while an answer is still awaited. After respond() the channel holds no
  // slot, so destroying it changes nothing.
  if (slot_ && !slot_->response && !slot_->closed) {
    slot_->abandoned = true;
    slot_->changed.notify_all();
  }
  slot_.reset();
}

// True means the answer was handed to the waiting handler, not that it was sent: a failed write
// shows up later as an InboundFailure. False means the channel was already used or moved from, or
// the request has ended.
bool ResponseChannel::respond(core::Bytes response) {
  if (!slot_ || slot_->response || slot_->closed || slot_->abandoned) return false;
  slot_->response = std::move(response);
  slot_->changed.notify_all();
  // Letting go of the slot makes the channel single use and keeps the destructor from marking an
  // answered request as abandoned.
  slot_.reset();
  return true;
}

// Holds one of the connection's places for this protocol while it lives.
struct Behaviour::StreamSlot {
  StreamSlot(std::shared_ptr<Behaviour> owner, std::shared_ptr<Connection> connection)
      : owner(std::move(owner)), connection(std::move(connection)) {
    // The this-> is needed: the parameters of the same names were moved from in the initialiser
    // list and are null here.
    ++this->connection->protocol_streams(this->owner->slot());
  }
  ~StreamSlot() {
    --connection->protocol_streams(owner->slot());
    // Wakes the request() calls waiting for a place; each checks the count again, so those that
    // find it taken go back to waiting.
    if (owner->slot_freed_) owner->slot_freed_->notify_all();
  }
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;

  std::shared_ptr<Behaviour> owner;
  std::shared_ptr<Connection> connection;
};

// Bytes of the inbound budgets one request holds, given back when it ends.
struct Behaviour::Reservation {
  Reservation(Behaviour& owner, ConnectionId connection) : owner(owner), connection(connection) {}
  ~Reservation() {
    if (bytes == 0) return;
    owner.reserved_total_ -= bytes;
    // The connection may have ended while the request ran; its entry and counter are then gone and
    // only the total is corrected.
    if (auto it = owner.connections_.find(connection); it != owner.connections_.end()) {
      it->second.reserved -= bytes;
    }
    if (owner.budget_freed_) owner.budget_freed_->notify_all();
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  // Takes more from both budgets when both have room.
  bool grow(std::size_t extra) {
    auto it = owner.connections_.find(connection);
    // A missing connection and a full budget both give false; read_request tells them apart by
    // looking the connection up itself.
    if (it == owner.connections_.end()) return false;
    auto& state = it->second;
    // Both budgets are checked before either is charged, so a refusal changes nothing. With a
    // per-connection budget of 100 and 70 reserved, 30 more fits exactly and 31 is refused.
    if (state.reserved + extra > owner.config_.inbound_budget_per_connection ||
        owner.reserved_total_ + extra > owner.config_.inbound_budget_total) {
      return false;
    }
    state.reserved += extra;
    owner.reserved_total_ += extra;
    bytes += extra;
    return true;
  }

  // A plain reference, unlike the shared pointer in StreamSlot: the coroutine holding the
  // reservation must keep the Behaviour alive, as handle_inbound does with self.
  Behaviour& owner;
  ConnectionId connection;
  std::size_t bytes = 0;
};

void Behaviour::attach(std::weak_ptr<Swarm> swarm, std::size_t slot) {
  p2p::Behaviour::attach(swarm, slot);
  if (auto s = swarm.lock()) {
    slot_freed_.emplace(s->executor());
    budget_freed_.emplace(s->executor());
    events_.emplace(s->executor(), s->event_signal(), config_.event_capacity);
  }
}

void Behaviour::on_swarm_event(const FromSwarm& event) {
  if (const auto* opened = std::get_if<ConnectionOpened>(&event)) {
    connections_.try_emplace(opened->connection->id());
  } else if (const auto* ended = std::get_if<ConnectionEnded>(&event)) {
    auto it = connections_.find(ended->connection->id());
    if (it == connections_.end()) return;
    // Handlers waiting for an answer to a request of this connection give
    // up now rather than at their deadline.
    for (auto& weak : it->second.waiting) {
      // The list holds weak pointers, so a request that has already finished is simply skipped.
      if (auto slot = weak.lock()) {
        slot->connection_lost = true;
        slot->changed.notify_all();
      }
    }
    // Reservations still held give their bytes back to the total only.
    connections_.erase(it);
    // Readers waiting for room on this connection wake, find its entry gone and give up with
    // Closed.
    if (budget_freed_) budget_freed_->notify_all();
  } else if (std::holds_alternative<HostShutdown>(event)) {
    events_->close();
    if (budget_freed_) budget_freed_->notify_all();
    if (slot_freed_) slot_freed_->notify_all();
  }
}

Task<Result<core::Bytes>> Behaviour::read_request(MuxedStream& stream, ConnectionId connection,
                                                  std::uint64_t& size, Reservation& reservation,
                                                  const bool& timed_out) {
  cbor::BytesDecoder decoder(config_.max_request_bytes, config_.max_kept_bytes);
  std::vector<std::uint8_t> buffer(kReadChunk);
  // A kept request fits the per-connection budget whole (the constructor
  // sees to it); the cap only keeps an open-ended one from asking for more.
  const std::size_t per_request_cap =
      std::min(config_.max_kept_bytes, config_.inbound_budget_per_connection);
  for (;;) {
    // Before reading on, hold what the request will need: its announced
    // size, or (without one) what it has grown to plus the next chunk. The
    // first chunk, which brings the announcement, is read unreserved.
    if (decoder.consumed() > 0 && !decoder.discarding()) {
      // Example without an announced length: 10,000 decoded bytes need 10,000 + 65,536 = 75,536.
      // If the cap is 70,000 the need becomes 70,000, and with 65,536 already held only 4,464 more
      // is asked for.
      std::uint64_t need = decoder.declared_length().value_or(decoder.decoded() + kReadChunk);
      need = std::min<std::uint64_t>(need, per_request_cap);
      while (need > reservation.bytes && !reservation.grow(need - reservation.bytes)) {
        // timed_out refers to the caller's flag, which the deadline sets while this coroutine
        // sleeps, so it is read anew on each pass.
        if (timed_out) co_return fail(Errc::Timeout, "request timed out");
        if (!connections_.contains(connection)) co_return fail(Errc::Closed, "connection closed");
        co_await budget_freed_->wait();
      }
    }
    if (timed_out) co_return fail(Errc::Timeout, "request timed out");
    auto n = co_await stream.read_some(buffer);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) {
      // Set only at the end of the stream; on an error the caller's size keeps its old value.
      size = decoder.decoded();
      co_return decoder.finish();
    }
    if (auto fed = decoder.feed({buffer.data(), *n}); !fed) co_return std::unexpected(fed.error());
  }
}

Task<void> Behaviour::handle_inbound(std::shared_ptr<Connection> connection,
                                     NegotiatedStream stream) {
  auto self = shared_from_this();
  auto swarm = this->swarm();
  if (!swarm) co_return;
  const PeerId peer = connection->peer();
  // Inbound streams over the limit are refused at once, whereas request() queues for a place. Keep
  // this check and the StreamSlot below free of any co_await between them, or the count could
  // change before the place is taken.
  if (connection->protocol_streams(slot()) >= config_.max_concurrent_streams) {
    TLOG(DEBUG, kLogTarget, "refusing inbound stream above the limit",
         {{"peer_id", peer.to_text()}, {"protocol", config_.protocol}});
    stream.stream->reset();
    co_return;
  }
  StreamSlot place(self, connection);
  auto response = std::make_shared<detail::ResponseSlot>(swarm->executor());
  bool timed_out = false;
  // Covers the whole handling, whichever wait it is in: closed ends the wait for an answer, the
  // budget notification ends the wait for room, and the reset ends a pending read or write.
  // Declared after timed_out so that it is destroyed before the flag it refers to.
  Deadline deadline(swarm->executor(), config_.request_timeout,
                    [weak = std::weak_ptr<MuxedStream>(stream.stream), response, &timed_out, this] {
                      timed_out = true;
                      response->closed = true;
                      response->changed.notify_all();
                      if (budget_freed_) budget_freed_->notify_all();
                      if (auto s = weak.lock()) s->reset();
                    });
  // Shared exit for failures once the stream has a place. Setting closed makes a late respond()
  // return false.
  auto fail_inbound = [&](Error error) {
    TLOG(DEBUG, kLogTarget, "inbound request failed",
         {{"peer_id", peer.to_text()}, {"error", error.to_string()}});
    stream.stream->reset();
    response->closed = true;
    events_->offer(InboundFailure{peer, config_.protocol, std::move(error)});
  };

  // Lives until the handler returns, so the bytes stay charged while the application prepares its
  // answer, not just during reading.
  Reservation reservation(*this, connection->id());
  std::uint64_t size = 0;
  auto request =
      co_await read_request(*stream.stream, connection->id(), size, reservation, timed_out);
  if (!request) {
    // When the deadline reset the stream, the read fails with the stream's own error; the flag
    // turns that back into a timeout.
    co_return fail_inbound(timed_out ? Error(Errc::Timeout, "request timed out") : request.error());
  }
  co_await events_->wait_for_room();
  if (timed_out) co_return fail_inbound(Error(Errc::Timeout, "request timed out"));
  // Looked up only now because the connection may have ended during the waits above, which erases
  // its entry.
  auto state = connections_.find(connection->id());
  if (state == connections_.end()) co_return fail_inbound(Error(Errc::Closed, "connection closed"));
  auto& waiting = state->second.waiting;
  // Dropping finished requests here keeps the list from growing over a long-lived connection.
  std::erase_if(waiting, [](const auto& weak) { return weak.expired(); });
  waiting.push_back(response);
  events_->push_now(InboundRequest{peer, connection->id(), config_.protocol, next_request_id_++,
                                   std::move(*request), size, ResponseChannel(response)});
  while (!response->response && !response->abandoned && !response->closed &&
         !response->connection_lost) {
    co_await response->changed.wait();
  }
  // An answer takes precedence: if one was given before the connection was lost or the time ran
  // out, writing it is still tried.
  if (!response->response) {
    co_return fail_inbound(timed_out                   ? Error(Errc::Timeout, "no response in time")
                           : response->connection_lost ? Error(Errc::Closed, "connection closed")
                                                       : Error(Errc::Closed, "request abandoned"));
  }
  response->closed = true;
  const core::Bytes encoded = cbor::encode_bytes(*response->response);
  if (auto sent = co_await stream.stream->write(encoded); !sent) {
    co_return fail_inbound(sent.error());
  }
  co_await stream.stream->close_write();
}

// Returns at once with an id; the response or failure arrives later as an event carrying the same
// id. Errors returned here mean that nothing was started and no event will follow.
Result<std::uint64_t> Behaviour::send_request(const PeerId& peer, core::Bytes data) {
  auto swarm = this->swarm();
  if (!swarm) return fail(Errc::Shutdown, "host is gone");
  auto connection = swarm->preferred_connection(peer);
  if (!connection) return fail(Errc::InvalidArgument, "peer not connected");
  const std::uint64_t id = next_request_id_++;
  spawn(
      swarm->executor(),
      [](std::shared_ptr<Behaviour> self, std::shared_ptr<Connection> connection, core::Bytes data,
         std::uint64_t id) -> Task<void> {
        auto response = co_await self->request(connection, std::move(data));
        // Every outcome of our own request is reported, failures too: the
        // caller may be waiting for it, and their number is bounded by the
        // requests we chose to send. Named first: g++ 12 mishandles class
        // temporaries inside co_await.
        Event outcome = response
                            ? Event(OutboundResponse{connection->peer(), self->config_.protocol, id,
                                                     std::move(*response)})
                            : Event(OutboundFailure{connection->peer(), self->config_.protocol, id,
                                                    response.error()});
        co_await self->events_->push(std::move(outcome));
      }(shared_from_this(), std::move(connection), std::move(data), id),
      "request");
  return id;
}

Task<Result<core::Bytes>> Behaviour::request(std::shared_ptr<Connection> connection,
                                             core::Bytes data) {
  auto self = shared_from_this();
  auto swarm = this->swarm();
  if (!swarm) co_return fail(Errc::Shutdown, "host is gone");
  // One deadline for the whole request: waiting for a free place, opening
  // the stream, the exchange. It ends the exchange by resetting the stream.
  const auto until = std::chrono::steady_clock::now() + config_.request_timeout;
  bool timed_out = false;
  // Filled in once the stream is open. The deadline starts earlier, so it needs a shared place in
  // which to find the stream later.
  auto current = std::make_shared<std::weak_ptr<MuxedStream>>();
  Deadline deadline(swarm->executor(), config_.request_timeout, [self, current, &timed_out] {
    timed_out = true;
    if (self->slot_freed_) self->slot_freed_->notify_all();
    if (auto s = current->lock()) s->reset();
  });
  while (connection->protocol_streams(slot()) >= config_.max_concurrent_streams) {
    if (timed_out) co_return fail(Errc::Timeout, "no free stream in time");
    if (connection->is_closed()) co_return fail(Errc::Closed, "connection closed");
    co_await slot_freed_->wait();
  }
  // Taken before the stream is opened, so that streams still being opened count towards the limit.
  StreamSlot place(self, connection);
  const std::vector<std::string> protocols{config_.protocol};
  auto stream = co_await swarm->open_stream(connection, protocols, until);
  if (!stream)
    co_return std::unexpected(timed_out ? Error(Errc::Timeout, "request timed out")
                                        : stream.error());
  // If the deadline fired before current was set, its callback had no stream to reset, so that is
  // done here.
  if (timed_out) {
    stream->stream->reset();
    co_return fail(Errc::Timeout, "request timed out");
  }
  *current = stream->stream;
  auto response = co_await exchange(*stream->stream, data);
  if (!response) {
    stream->stream->reset();
    if (timed_out) co_return fail(Errc::Timeout, "request timed out");
  }
  co_return response;
}

Task<Result<core::Bytes>> Behaviour::exchange(MuxedStream& stream, const core::Bytes& data) {
  const core::Bytes encoded = cbor::encode_bytes(data);
  if (auto sent = co_await stream.write(encoded); !sent) {
    co_return std::unexpected(sent.error());
  }
  // The other side's read_request finishes only at the end of the stream, so without this close
  // both sides would wait for each other until a deadline.
  if (auto closed = co_await stream.close_write(); !closed)
    co_return std::unexpected(closed.error());
  co_return co_await read_encoded(stream, config_.max_response_bytes);
}

}  // namespace tavoku::p2p::request_response
