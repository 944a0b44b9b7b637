#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "tavoku/p2p/protocols/request_response_events.hpp"
#include "tavoku/p2p/swarm/behaviour.hpp"
#include "tavoku/p2p/util/notifier.hpp"

namespace tavoku::p2p::request_response {

struct Config {
  std::string protocol;
  // Largest encoded request a reader accepts; larger ones fail the stream.
  std::size_t max_request_bytes = 1024 * 1024;
  // Largest encoded response a reader accepts.
  std::size_t max_response_bytes = 10 * 1024 * 1024;
  // From opening the stream to the last byte of the response.
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(60);
  // Streams of this protocol open at once on one connection, both
  // directions together; inbound ones above it are reset, outbound ones
  // wait for a free place.
  std::size_t max_concurrent_streams = 100;
};

namespace detail {
struct ResponseSlot {
  explicit ResponseSlot(const boost::asio::any_io_executor& executor) : changed(executor) {}
  std::optional<core::Bytes> response;
  bool abandoned = false;  // the channel was dropped unanswered
  bool closed = false;     // the request is over (answered, timed out or failed)
  Notifier changed;
};
}  // namespace detail

// Request-response over one protocol with the CBOR byte-string codec: the
// requester writes its request and half-closes, the responder reads to the
// end, answers and half-closes. Inbound requests are reported as
// InboundRequest, outcomes of send_request as OutboundResponse or
// OutboundFailure.
class Behaviour final : public p2p::Behaviour, public std::enable_shared_from_this<Behaviour> {
 public:
  explicit Behaviour(Config config) : config_(std::move(config)) {}

  void attach(std::weak_ptr<Swarm> swarm, std::size_t slot) override;
  std::vector<std::string> inbound_protocols() const override { return {config_.protocol}; }
  Task<void> handle_inbound(std::shared_ptr<Connection> connection,
                            NegotiatedStream stream) override;

  // Sends data to a connected peer in the background and reports the
  // outcome as an event. Fails at once when the peer is not connected.
  Result<std::uint64_t> send_request(const PeerId& peer, core::Bytes data);
  // Sends data on connection and returns the response.
  Task<Result<core::Bytes>> request(std::shared_ptr<Connection> connection, core::Bytes data);

  const Config& config() const { return config_; }

 private:
  struct StreamSlot;
  Task<Result<core::Bytes>> exchange(MuxedStream& stream, const core::Bytes& data);

  Config config_;
  std::uint64_t next_request_id_ = 1;
  std::optional<Notifier> slot_freed_;
};

}  // namespace tavoku::p2p::request_response
