#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "tavoku/p2p/crypto/keypair.hpp"
#include "tavoku/p2p/error.hpp"
#include "tavoku/p2p/transport/byte_stream.hpp"
#include "tavoku/p2p/transport/quic/quic_connection.hpp"

namespace tavoku::p2p::quic {

// How an endpoint reports inbound connections; every call on the strand.
struct InboundHooks {
  // Asked before any work for a new client; false ignores it. Absent: all
  // are taken (up to QuicConfig::max_connections).
  std::function<bool(const udp::endpoint& remote)> admit;
  // An inbound connection finished its handshake; its peer is known.
  std::function<void(std::shared_ptr<QuicConnection> connection)> established;
  // An admitted inbound connection failed before that.
  std::function<void(const udp::endpoint& remote, const Error& error)> failed;
};

struct EndpointState;

// One UDP socket carrying QUIC connections both ways: the ones we dial and,
// once listening, the ones peers open. Datagrams are routed to connections
// by their destination connection id; anything unroutable is dropped
// unless it is a well-formed first packet of a client and we listen.
class QuicEndpoint {
 public:
  // Binds a UDP socket to local (port 0: the system picks) with a fresh
  // certificate for host. Io when the socket cannot be bound.
  static Result<std::unique_ptr<QuicEndpoint>> bind(const boost::asio::any_io_executor& executor,
                                                    const Keypair& host, udp::endpoint local,
                                                    QuicConfig config = {});
  // Closes every connection (telling the peers) and the socket.
  ~QuicEndpoint();
  QuicEndpoint(const QuicEndpoint&) = delete;
  QuicEndpoint& operator=(const QuicEndpoint&) = delete;

  // Starts taking inbound connections; again replaces the hooks.
  void listen(InboundHooks hooks);
  // Stops taking new inbound connections; existing ones stay.
  void stop_listening();
  bool is_listening() const;

  // A connection to remote, established by deadline, whose peer proved
  // expected_peer when given (Authentication otherwise). Timeout at the
  // deadline, Unsupported when the peer speaks no libp2p, LimitReached when
  // the endpoint carries QuicConfig::max_connections already.
  Task<Result<std::shared_ptr<QuicConnection>>> connect(
      udp::endpoint remote, std::optional<PeerId> expected_peer,
      std::chrono::steady_clock::time_point deadline);

  // Handles datagram as if the socket had received it from from. For tests
  // and fuzz targets, which play hostile peers without a socket of their own.
  void deliver(core::ByteView datagram, const udp::endpoint& from);

  udp::endpoint local_endpoint() const;
  // Connections alive, handshaking ones included.
  std::size_t connection_count() const;
  // Ends every connection and the socket; the endpoint is useless after.
  void close();

 private:
  explicit QuicEndpoint(std::shared_ptr<EndpointState> state) : state_(std::move(state)) {}
  std::shared_ptr<EndpointState> state_;
};

}  // namespace tavoku::p2p::quic
