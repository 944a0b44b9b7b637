#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "tavoku/p2p/crypto/keypair.hpp"
#include "tavoku/p2p/swarm/behaviour.hpp"
#include "tavoku/p2p/swarm/connection.hpp"
#include "tavoku/p2p/swarm/event_queue.hpp"
#include "tavoku/p2p/swarm/peer_store.hpp"
#include "tavoku/p2p/swarm/swarm_event.hpp"
#include "tavoku/p2p/transport/transport.hpp"
#include "tavoku/p2p/transport/upgrader.hpp"
#include "tavoku/p2p/util/notifier.hpp"

namespace tavoku::p2p {

// Bounds on what others can make the host hold, checked before any
// expensive work (an inbound connection is counted before its handshake).
struct ConnectionLimits {
  // Inbound connections still in their handshakes.
  std::size_t max_pending_inbound = 64;
  // Established connections, all peers together.
  std::size_t max_established = 256;
  // Established connections to one peer.
  std::size_t max_established_per_peer = 8;
};

struct SwarmConfig {
  // A connection without open streams for this long is closed.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(300);
  // Connecting, securing and multiplexing a new connection must finish
  // within this.
  std::chrono::steady_clock::duration upgrade_timeout = std::chrono::seconds(20);
  // Agreeing on the protocol of a new stream must finish within this.
  std::chrono::steady_clock::duration negotiation_timeout = std::chrono::seconds(10);
  // A peer reachable over QUIC and TCP is dialled over QUIC first (one
  // round trip to a secured, multiplexed connection, and it punches through
  // more NATs); its TCP addresses follow this long after, or as soon as
  // every QUIC attempt has failed.
  std::chrono::steady_clock::duration quic_head_start = std::chrono::milliseconds(250);
  // The swarm's own event queue; the bound keeps a stalled consumer from
  // letting peers grow it (see EventQueue).
  std::size_t event_capacity = 256;
  ConnectionLimits limits;
  // The address book: peers remembered, and addresses per peer.
  std::size_t max_known_peers = 1024;
  std::size_t max_addresses_per_peer = 16;
  // External addresses kept (and advertised) at once.
  std::size_t max_external_addresses = 16;
  YamuxConfig yamux;
};

// The host: transports to dial and listen with, the connections of each
// peer (limited, closed when idle), inbound streams routed to the behaviour
// of their protocol, the address book, and a bounded queue of its own
// events. Everything runs on the executor given at creation, which must be
// a single strand.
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
  // Noise and Yamux with this host's key, for transports over byte streams.
  const Upgrader& upgrader() const { return upgrader_; }

  // Adds a way of reaching peers; for each address the first transport
  // that handles it is used. TCP: add_transport(make_tcp_transport(*swarm)).
  void add_transport(std::shared_ptr<Transport> transport);
  // Adds a protocol; all behaviours are added before listening or dialing.
  void add_behaviour(std::shared_ptr<Behaviour> behaviour);
  // Every protocol some behaviour answers, in the order they were added.
  std::vector<std::string> supported_protocols() const;

  // Starts listening (port 0: the system picks one) and reports each
  // concrete address as NewListenAddr. Returns them (a relay listener has
  // none yet: it reports them as NewListenAddr / ExpiredListenAddr when its
  // reservation comes and goes). Unsupported when no transport handles the
  // address.
  Result<std::vector<Multiaddr>> listen(const Multiaddr& address);
  // Every listener's current addresses, each once.
  std::vector<Multiaddr> listen_addresses() const;

  // Addresses others reach us at beyond our listen addresses; changes are
  // reported to behaviours and the consumer. Bounded: the oldest goes.
  void add_external_address(const Multiaddr& address);
  void remove_external_address(const Multiaddr& address);
  const std::vector<Multiaddr>& external_addresses() const { return external_; }
  // What we tell peers we can be reached at: listen, then external.
  std::vector<Multiaddr> advertised_addresses() const;

  // Dials the addresses in order until one yields a connection to the
  // expected peer (when given; a /p2p part of an address also names it).
  // With no addresses, those the address book holds for peer. Reports
  // ConnectionEstablished or OutgoingConnectionError either way.
  Task<Result<std::shared_ptr<Connection>>> dial(std::optional<PeerId> peer,
                                                 std::vector<Multiaddr> addresses,
                                                 std::optional<Role> role = std::nullopt);
  // Starts dial() in the background; fails at once only when there is
  // nothing dialable to try.
  Result<void> start_dial(std::optional<PeerId> peer, std::vector<Multiaddr> addresses);
  // Whether some transport dials address.
  bool can_dial(const Multiaddr& address) const { return transport_for_dial(address) != nullptr; }
  // Whether peer can be reached at address by a connection of its own: dials
  // it anew (whatever connections to peer exist), waits until the peer has
  // proved its identity, then closes that connection without ever adding it
  // to the host's (no behaviour or consumer hears of it). For reachability
  // checks such as AutoNAT's dial-back. Fails by deadline at the latest.
  Task<Result<void>> dial_back(const PeerId& peer, const Multiaddr& address,
                               std::chrono::steady_clock::time_point deadline);

  PeerStore& peer_store() { return peer_store_; }
  std::vector<Multiaddr> known_addresses(const PeerId& peer) { return peer_store_.addresses(peer); }
  void add_known_addresses(const PeerId& peer, std::span<const Multiaddr> addresses) {
    peer_store_.add_addresses(peer, addresses);
  }

  bool is_connected(const PeerId& peer) const;
  std::vector<PeerId> connected_peers() const;
  std::vector<std::shared_ptr<Connection>> connections(const PeerId& peer) const;
  // The connection to peer new streams should go on: an open direct one
  // before a relayed one (a relay limits time and bytes, and hole punching
  // may have replaced it), the oldest among equals. Null when no
  // connection to peer can take a new stream.
  std::shared_ptr<Connection> preferred_connection(const PeerId& peer) const;
  std::size_t connection_count() const { return connections_.size(); }

  // Opens a stream on connection and agrees on the first of protocols the
  // peer supports, within deadline (by default the negotiation timeout).
  Task<Result<NegotiatedStream>> open_stream(
      std::shared_ptr<Connection> connection, std::span<const std::string> protocols,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // Told by identify: remembers the peer's first listen addresses and tells
  // every behaviour.
  void report_peer_identified(const PeerIdentified& info);

  // Closes every connection to peer.
  void disconnect(const PeerId& peer);
  // Stops listening, closes every connection and tells every behaviour;
  // events already queued stay readable.
  void shutdown();
  bool is_shut_down() const { return shut_down_; }

  // The swarm's own events.
  std::optional<SwarmEvent> poll_event() { return events_.poll(); }
  const EventQueue<SwarmEvent>& events() const { return events_; }
  // Signalled whenever any queue of the host (the swarm's, a behaviour's)
  // gains an event. Waits may end early; consumers poll again.
  const EventSignal& event_signal() const { return signal_; }
  Task<void> wait_for_events() { co_await signal_->wait(); }

 private:
  struct Listener {
    std::uint64_t id = 0;
    std::unique_ptr<TransportListener> listener;
    std::vector<Multiaddr> addresses;
  };

  Swarm(boost::asio::any_io_executor executor, Keypair keypair, SwarmConfig config);

  Transport* transport_for_dial(const Multiaddr& address) const;
  InboundHandlers inbound_handlers(std::uint64_t listener_id);
  Listener* find_listener(std::uint64_t id);
  bool is_listening_on(const Multiaddr& address) const;
  void listener_address_added(std::uint64_t id, const Multiaddr& address);
  void listener_address_removed(std::uint64_t id, const Multiaddr& address);
  void listener_closed(std::uint64_t id, const Error& error);
  std::optional<UpgradeTicket> admit_inbound(const Multiaddr& remote);
  void inbound_established(UpgradedConnection upgraded);
  // The addresses of one dial, tried several at once: the first connection
  // made, or why each failed.
  struct DialRace {
    explicit DialRace(const boost::asio::any_io_executor& executor)
        : changed(executor), head_start(executor) {}
    std::optional<std::shared_ptr<Connection>> winner;
    std::size_t next = 0;
    std::size_t running = 0;
    // QUIC dials started and not finished, and whether the TCP dials held
    // back behind them may start.
    std::size_t quic_running = 0;
    bool held_released = false;
    std::string errors;
    Notifier changed;
    boost::asio::steady_timer head_start;
  };
  Task<void> dial_in_race(std::shared_ptr<DialRace> race, Multiaddr address,
                          std::optional<PeerId> expected, std::optional<Role> role);
  Task<Result<std::shared_ptr<Connection>>> dial_one(std::optional<PeerId> peer,
                                                     const Multiaddr& address,
                                                     std::optional<Role> role);
  // Refuses (with the reason) a connection the limits do not allow.
  std::optional<std::string> over_limit(const PeerId& peer) const;
  std::shared_ptr<Connection> register_connection(UpgradedConnection upgraded, Direction direction);
  void on_connection_closed(ConnectionId id, const Error& reason);
  void on_activity(ConnectionId id, std::size_t open_streams);
  void tell_behaviours(const FromSwarm& event);
  Task<void> serve_inbound_stream(std::shared_ptr<Connection> connection,
                                  std::shared_ptr<MuxedStream> stream);

  boost::asio::any_io_executor executor_;
  Keypair keypair_;
  SwarmConfig config_;
  Upgrader upgrader_;
  EventSignal signal_;
  EventQueue<SwarmEvent> events_;
  std::vector<std::shared_ptr<Transport>> transports_;
  std::vector<std::shared_ptr<Behaviour>> behaviours_;
  std::vector<Listener> listeners_;
  std::uint64_t next_listener_id_ = 1;
  ConnectionId next_connection_id_ = 1;
  std::map<ConnectionId, std::shared_ptr<Connection>> connections_;
  std::map<PeerId, std::vector<ConnectionId>> by_peer_;
  std::map<ConnectionId, std::unique_ptr<boost::asio::steady_timer>> idle_timers_;
  std::size_t pending_inbound_ = 0;
  PeerStore peer_store_;
  std::vector<Multiaddr> external_;
  bool shut_down_ = false;
};

// The TCP transport (Noise, Yamux) with this swarm's key and settings.
std::shared_ptr<Transport> make_tcp_transport(const Swarm& swarm);

}  // namespace tavoku::p2p
