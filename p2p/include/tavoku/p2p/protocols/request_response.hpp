#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tavoku/p2p/protocols/request_response_events.hpp"
#include "tavoku/p2p/swarm/behaviour.hpp"
#include "tavoku/p2p/swarm/event_queue.hpp"
#include "tavoku/p2p/util/notifier.hpp"

namespace tavoku::p2p::request_response {

struct Config {
  std::string protocol;
  // Largest encoded request a reader accepts; larger ones fail the stream.
  std::size_t max_request_bytes = 1024 * 1024;
  // Requests holding more bytes than this are read to their end and
  // answered like any other, but their bytes are dropped as they arrive
  // (InboundRequest::data stays empty). By default every request is kept.
  std::size_t max_kept_bytes = SIZE_MAX;
  // Largest encoded response a reader accepts.
  std::size_t max_response_bytes = 10 * 1024 * 1024;
  // From asking for a stream to the last byte of the response; for inbound
  // requests, from the stream's arrival to our answer.
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(60);
  // Streams of this protocol open at once on one connection, both
  // directions together; inbound ones above it are reset, outbound ones
  // wait for a free place.
  std::size_t max_concurrent_streams = 100;
  // Bytes of inbound requests being read and held at once, per connection
  // and for all connections together. A request takes its announced size
  // from both before its body is read; requests that do not fit wait
  // unread, which holds their senders back through the stream window.
  std::size_t inbound_budget_per_connection = 64 * 1024 * 1024;
  std::size_t inbound_budget_total = 128 * 1024 * 1024;
  // Events not yet taken by the consumer; see EventQueue.
  std::size_t event_capacity = 256;
};

namespace detail {
struct ResponseSlot {
  explicit ResponseSlot(const boost::asio::any_io_executor& executor) : changed(executor) {}
  std::optional<core::Bytes> response;
  bool abandoned = false;  // the channel was dropped unanswered
  bool closed = false;     // the request is over (answered, timed out or failed)
  bool connection_lost = false;
  Notifier changed;
};
}  // namespace detail

// Request-response over one protocol with the CBOR byte-string codec: the
// requester writes its request and half-closes, the responder reads to the
// end, answers and half-closes. Inbound requests are reported as
// InboundRequest, outcomes of send_request as OutboundResponse or
// OutboundFailure, all through this behaviour's own queue.
class Behaviour final : public p2p::Behaviour, public std::enable_shared_from_this<Behaviour> {
 public:
  // The per-connection budget is raised to the largest request that is
  // kept, and the total to the per-connection one: a request always fits
  // on its own, and no kept request outgrows what it reserved.
  explicit Behaviour(Config config) : config_(with_room_for_the_largest(std::move(config))) {}

  void attach(std::weak_ptr<Swarm> swarm, std::size_t slot) override;
  std::vector<std::string> inbound_protocols() const override { return {config_.protocol}; }
  void on_swarm_event(const FromSwarm& event) override;
  Task<void> handle_inbound(std::shared_ptr<Connection> connection,
                            NegotiatedStream stream) override;

  // Sends data to a connected peer in the background and reports the
  // outcome as an event. Fails at once when the peer has no connection
  // that can take a new stream.
  Result<std::uint64_t> send_request(const PeerId& peer, core::Bytes data);
  // Sends data on connection and returns the response.
  Task<Result<core::Bytes>> request(std::shared_ptr<Connection> connection, core::Bytes data);

  std::optional<Event> poll_event() { return events_->poll(); }
  const EventQueue<Event>& events() const { return *events_; }
  const Config& config() const { return config_; }
  // Bytes of inbound requests reserved right now, all connections together.
  std::size_t inbound_bytes_reserved() const { return reserved_total_; }

 private:
  struct StreamSlot;
  struct Reservation;
  struct ConnectionState {
    std::size_t reserved = 0;
    std::vector<std::weak_ptr<detail::ResponseSlot>> waiting;
  };

  Task<Result<core::Bytes>> exchange(MuxedStream& stream, const core::Bytes& data);
  Task<Result<core::Bytes>> read_request(MuxedStream& stream, ConnectionId connection,
                                         std::uint64_t& size, Reservation& reservation,
                                         const bool& timed_out);

  static Config with_room_for_the_largest(Config config) {
    config.inbound_budget_per_connection =
        std::max(config.inbound_budget_per_connection,
                 std::min(config.max_kept_bytes, config.max_request_bytes));
    config.inbound_budget_total =
        std::max(config.inbound_budget_total, config.inbound_budget_per_connection);
    return config;
  }

  Config config_;
  std::uint64_t next_request_id_ = 1;
  std::optional<EventQueue<Event>> events_;
  std::optional<Notifier> slot_freed_;
  std::optional<Notifier> budget_freed_;
  std::map<ConnectionId, ConnectionState> connections_;
  std::size_t reserved_total_ = 0;
};

}  // namespace tavoku::p2p::request_response
