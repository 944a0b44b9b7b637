#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "tavoku/p2p/crypto/keypair.hpp"
#include "tavoku/p2p/muxer/yamux_session.hpp"
#include "tavoku/p2p/swarm/behaviour.hpp"
#include "tavoku/p2p/swarm/connection.hpp"
#include "tavoku/p2p/swarm/swarm_event.hpp"
#include "tavoku/p2p/transport/tcp_transport.hpp"
#include "tavoku/p2p/util/notifier.hpp"

namespace tavoku::p2p {

struct SwarmConfig {
  // A connection without open streams for this long is closed.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(300);
  // Connecting, securing and multiplexing a new connection must finish
  // within this.
  std::chrono::steady_clock::duration upgrade_timeout = std::chrono::seconds(20);
  // Agreeing on the protocol of a new stream must finish within this.
  std::chrono::steady_clock::duration negotiation_timeout = std::chrono::seconds(10);
  // Events not yet taken by next_event() above which protocols wait before
  // reporting more (connection events are never held back).
  std::size_t event_backlog = 256;
  YamuxConfig yamux;
};

// The host: listens, dials, upgrades TCP connections (multistream-select,
// Noise, multistream-select, Yamux), keeps the connections of each peer,
// closes idle ones, routes inbound streams to the behaviour of their
// protocol, and queues events for its one consumer. Everything runs on the
// executor given at creation, which must be a single strand.
class Swarm : public std::enable_shared_from_this<Swarm> {
 public:
  static std::shared_ptr<Swarm> create(boost::asio::any_io_executor executor, Keypair keypair,
                                       SwarmConfig config = {});
  ~Swarm();
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  const PeerId& local_peer_id() const { return keypair_.peer_id(); }
  const Keypair& keypair() const { return keypair_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  const SwarmConfig& config() const { return config_; }

  // Adds a protocol; all behaviours are added before listening or dialing.
  void add_behaviour(std::shared_ptr<Behaviour> behaviour);
  // Every protocol some behaviour answers, in the order they were added.
  std::vector<std::string> supported_protocols() const;

  // Starts listening on a TCP address (port 0: the system picks one) and
  // reports each concrete address as NewListenAddr. Returns them.
  Result<std::vector<Multiaddr>> listen(const Multiaddr& address);
  std::vector<Multiaddr> listen_addresses() const;

  // Dials the addresses in order until one yields a connection to the
  // expected peer (when given; a /p2p part of an address also names it).
  // Reports ConnectionEstablished or OutgoingConnectionError either way.
  Task<Result<std::shared_ptr<Connection>>> dial(std::optional<PeerId> peer,
                                                 std::vector<Multiaddr> addresses);
  // Starts dial() in the background; fails at once only when there is
  // nothing dialable to try.
  Result<void> start_dial(std::optional<PeerId> peer, std::vector<Multiaddr> addresses);
  // The addresses learned for a peer (from identify and successful dials).
  std::vector<Multiaddr> known_addresses(const PeerId& peer) const;
  void add_known_addresses(const PeerId& peer, std::span<const Multiaddr> addresses);

  bool is_connected(const PeerId& peer) const;
  std::vector<PeerId> connected_peers() const;
  std::vector<std::shared_ptr<Connection>> connections(const PeerId& peer) const;

  // Opens a stream on connection and agrees on the first of protocols the
  // peer supports.
  Task<Result<NegotiatedStream>> open_stream(std::shared_ptr<Connection> connection,
                                             std::span<const std::string> protocols);

  // Closes every connection to peer.
  void disconnect(const PeerId& peer);
  // Stops listening and closes every connection; events already queued
  // stay readable.
  void shutdown();

  // The next event, waiting for one if none is queued.
  Task<SwarmEvent> next_event();
  // The next event if one is queued.
  std::optional<SwarmEvent> poll_event();
  // Queues an event for the consumer.
  void emit(SwarmEvent event);
  // Waits until the consumer has fewer than config().event_backlog events
  // to take; protocols call this before reporting data-bearing events.
  Task<void> wait_for_event_room();

 private:
  struct Listener {
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
    std::vector<Multiaddr> addresses;
  };

  Swarm(boost::asio::any_io_executor executor, Keypair keypair, SwarmConfig config);

  Task<void> accept_loop(Listener* listener);
  Task<void> upgrade_inbound(std::unique_ptr<TcpStream> tcp);
  Task<Result<std::shared_ptr<Connection>>> dial_one(std::optional<PeerId> peer,
                                                     const Multiaddr& address);
  std::shared_ptr<Connection> register_connection(PeerId peer,
                                                  std::unique_ptr<NoiseConnection> secured,
                                                  Multiaddr remote, Multiaddr local,
                                                  Direction direction);
  void on_connection_closed(ConnectionId id, const Error& reason);
  void on_activity(ConnectionId id, std::size_t open_streams);
  Task<void> serve_inbound_stream(std::shared_ptr<Connection> connection,
                                  std::shared_ptr<MuxedStream> stream);

  boost::asio::any_io_executor executor_;
  Keypair keypair_;
  SwarmConfig config_;
  std::vector<std::shared_ptr<Behaviour>> behaviours_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  ConnectionId next_connection_id_ = 1;
  std::map<ConnectionId, std::shared_ptr<Connection>> connections_;
  std::unordered_map<PeerId, std::vector<ConnectionId>> by_peer_;
  std::map<ConnectionId, std::unique_ptr<boost::asio::steady_timer>> idle_timers_;
  std::unordered_map<PeerId, std::vector<Multiaddr>> known_addresses_;
  std::deque<SwarmEvent> events_;
  Notifier events_changed_;
  bool shut_down_ = false;
};

}  // namespace tavoku::p2p
