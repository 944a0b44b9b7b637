#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "tavoku/p2p/protocols/relay/relay_message.hpp"
#include "tavoku/p2p/swarm/behaviour.hpp"
#include "tavoku/p2p/swarm/event_queue.hpp"
#include "tavoku/p2p/transport/transport.hpp"

namespace tavoku::p2p::relay {

struct RelayClientConfig {
  // A hop or stop exchange (request and answer) must finish within this.
  std::chrono::steady_clock::duration stream_timeout = std::chrono::seconds(10);
  // Noise and Yamux over an inbound circuit must finish within this.
  std::chrono::steady_clock::duration upgrade_timeout = std::chrono::seconds(20);
  // A reservation is renewed once this share of its remaining time has
  // passed.
  double renew_at = 0.75;
  // A failed reservation or renewal is tried again after a pause that
  // doubles from the first to the last value; after this many failures in
  // a row (or once the reservation has expired) the listener gives up.
  std::chrono::steady_clock::duration first_retry = std::chrono::seconds(1);
  std::chrono::steady_clock::duration max_retry = std::chrono::seconds(60);
  std::size_t max_attempts = 6;
  // Relay listeners at once.
  std::size_t max_listeners = 16;
  std::size_t event_capacity = 256;
};

// A relay granted (or renewed) our reservation; the limit applies to each
// circuit through it (none when absent).
struct ReservationAccepted {
  PeerId relay;
  bool renewal = false;
  std::optional<Limit> limit;
  std::uint64_t expire = 0;  // Unix time, seconds
};

// Asking a relay for a reservation (or renewing it) failed, or the
// connection it rode on ended.
struct ReservationFailed {
  PeerId relay;
  bool renewal = false;
  Error error;
};

// We reached a peer through a relay.
struct OutboundCircuitEstablished {
  PeerId relay;
  PeerId target;
  std::optional<Limit> limit;
};

// A peer reached us through a relay we hold a reservation with.
struct InboundCircuitEstablished {
  PeerId relay;
  PeerId source;
  std::optional<Limit> limit;
};

// Reports only: they are offered to the queue (see EventQueue), so a host
// that never polls them loses them rather than holding them.
using Event = std::variant<ReservationAccepted, ReservationFailed, OutboundCircuitEstablished,
                           InboundCircuitEstablished>;

// The client side of circuit relay v2. Holds reservations for the relay
// listeners (renewing them before they expire), accepts circuits on
// "/libp2p/circuit/relay/0.2.0/stop" from relays it holds one with, and
// dials peers through relays. Connections it makes run Noise and Yamux
// over the relayed stream and are limited. Add it to the swarm, then its
// transport():
//   auto relay = std::make_shared<relay::RelayClient>();
//   swarm->add_behaviour(relay);
//   swarm->add_transport(relay->transport());
class RelayClient final : public Behaviour, public std::enable_shared_from_this<RelayClient> {
 public:
  explicit RelayClient(RelayClientConfig config = {}) : config_(config) {}
  ~RelayClient() override;

  void attach(std::weak_ptr<Swarm> swarm, std::size_t slot) override;
  std::vector<std::string> inbound_protocols() const override;
  void on_swarm_event(const FromSwarm& event) override;
  Task<void> handle_inbound(std::shared_ptr<Connection> connection,
                            NegotiatedStream stream) override;

  // The transport for /p2p-circuit addresses, working through this client.
  std::shared_ptr<Transport> transport();

  // Reaches the target of "<relay addr>/p2p/<relay>/p2p-circuit/p2p/<target>"
  // through the relay (connecting to it first when needed). Io with the
  // relay's status when it refuses; the upgrade's errors otherwise.
  Task<Result<UpgradedConnection>> dial(Multiaddr address, DialOptions options);
  // Listens on "<relay addr>/p2p/<relay>/p2p-circuit": returns at once and
  // asks for the reservation in the background; the address is reported
  // through handlers once the relay grants it. LimitReached above
  // max_listeners, InvalidArgument for another address.
  Result<std::unique_ptr<TransportListener>> listen(const Multiaddr& address,
                                                    InboundHandlers handlers);

  // Whether a listener holds an unexpired reservation with relay.
  bool has_reservation(const PeerId& relay) const;

  std::optional<Event> poll_event() { return events_->poll(); }
  const EventQueue<Event>& events() const { return *events_; }

 private:
  struct Listening;
  class Listener;
  struct Reserved;

  Task<void> reservation_loop(std::shared_ptr<Listening> listening);
  Task<Result<Reserved>> reserve(Listening& listening);
  Task<Result<std::shared_ptr<Connection>>> relay_connection(const PeerId& relay,
                                                             const Multiaddr& relay_address);
  void stop_listening(Listening& listening);
  void hold_connection(const std::shared_ptr<Connection>& connection);
  std::shared_ptr<Listening> listener_for(const PeerId& relay) const;

  RelayClientConfig config_;
  std::optional<EventQueue<Event>> events_;
  std::vector<std::shared_ptr<Listening>> listeners_;
};

}  // namespace tavoku::p2p::relay
