#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavoku/p2p/multiformats/ip_scope.hpp"
#include "tavoku/p2p/protocols/dcutr_message.hpp"
#include "tavoku/p2p/swarm/behaviour.hpp"
#include "tavoku/p2p/swarm/event_queue.hpp"
#include "tavoku/p2p/transport/transport.hpp"

namespace tavoku::p2p::dcutr {

struct Config {
  // Hole punches tried per relayed connection (an exchange of addresses
  // and the dials that follow), the later ones only after the dials of the
  // earlier failed.
  std::size_t max_attempts = 3;
  // One exchange (opening the stream, CONNECT both ways, SYNC) ends within
  // this.
  std::chrono::steady_clock::duration exchange_timeout = std::chrono::seconds(10);
  // Once our own dials of an attempt have failed, how long the peer's dial
  // may still take to reach us before the attempt counts as failed.
  std::chrono::steady_clock::duration peer_dial_wait = std::chrono::seconds(5);
  // Before the first exchange we dial the peer's own public listen
  // addresses, as identify tells them over the relayed connection (waiting
  // at most this long for it): a peer that can be reached needs no hole
  // punch. Zero skips this.
  std::chrono::steady_clock::duration direct_dial_wait = std::chrono::seconds(3);
  // Hole punches under way at once, ours and those peers ask for together;
  // relayed connections beyond it stay on the relay.
  std::size_t max_concurrent = 8;
  // Addresses peers told us they see us at, kept (most recent first) to
  // offer to others.
  std::size_t max_observed_addresses = 16;
  // Only addresses reachable from anywhere are offered and dialed: global
  // ones by this scope, never relayed ones.
  AddressScope scope;
  // Loopback addresses count as reachable too (tests on one machine).
  bool allow_loopback = false;
  std::size_t event_capacity = 256;
};

// A hole punch gave a direct connection to a peer we had a relayed one to.
struct UpgradeSucceeded {
  PeerId peer;
  ConnectionId relayed_connection = 0;
  ConnectionId direct_connection = 0;
};

// Hole punching gave up on a relayed connection; it stays on the relay.
struct UpgradeFailed {
  PeerId peer;
  ConnectionId relayed_connection = 0;
  std::string error;
};

using Event = std::variant<UpgradeSucceeded, UpgradeFailed>;

// Direct Connection Upgrade through Relay on "/libp2p/dcutr". When a peer
// reaches us through a relay (an inbound relayed connection), we first dial
// the public addresses it listens on, if it has any; failing that, we
// start the exchange: we send our addresses (CONNECT), measure the round trip until the peer
// answers with its own, send SYNC, wait half the round trip and dial the
// peer's addresses while it dials ours, so both NATs see outgoing packets
// at about the same time. The peer that dialed through the relay answers
// and dials as soon as SYNC arrives. In the connection that results the
// peer that dialed through the relay takes the initiator role (of
// multistream-select, Noise and Yamux) and we the responder role, even
// when our dial is the one that got through. Up to max_attempts rounds;
// the outcome is reported as UpgradeSucceeded or UpgradeFailed.
//
// Any direct connection to the peer that appears meanwhile counts as
// success. The relayed connection is left open: new streams prefer the
// direct one (Swarm::preferred_connection), and the relayed one idles out.
class Behaviour final : public p2p::Behaviour, public std::enable_shared_from_this<Behaviour> {
 public:
  explicit Behaviour(Config config = {}) : config_(std::move(config)) {}

  void attach(std::weak_ptr<Swarm> swarm, std::size_t slot) override;
  std::vector<std::string> inbound_protocols() const override;
  void on_swarm_event(const FromSwarm& event) override;
  Task<void> handle_inbound(std::shared_ptr<Connection> connection,
                            NegotiatedStream stream) override;

  // Worth offering or dialing: not relayed, and its IP global by the
  // scope (or loopback, when allowed).
  bool is_usable(const Multiaddr& address) const;
  // What we offer a peer: the swarm's external addresses, then those peers
  // observed us at, usable ones only, at most kMaxAddresses.
  std::vector<Multiaddr> candidate_addresses() const;
  // Hole punches under way (ours and peers').
  std::size_t active() const { return active_; }

  std::optional<Event> poll_event() { return events_->poll(); }
  const EventQueue<Event>& events() const { return *events_; }

 private:
  struct Upgrade;
  class Claim;
  struct Exchange {
    std::vector<Multiaddr> addresses;  // the peer's, usable ones
    std::chrono::steady_clock::duration rtt{};
  };

  // Our side of the exchanges on an inbound relayed connection, attempt by
  // attempt, until one gives a direct connection.
  Task<void> upgrade(std::shared_ptr<Connection> relayed, std::shared_ptr<Upgrade> state,
                     Claim claim);
  Task<Result<Exchange>> initiate_exchange(std::shared_ptr<Connection> relayed);
  // Dials every address of the peer at once and waits for a direct
  // connection to it: ours, or (wait_for_peer) the peer's reaching us
  // within peer_dial_wait after ours failed. Without wait_for_peer it
  // waits at most exchange_timeout. The direct connection, or why none.
  Task<Result<ConnectionId>> punch(std::shared_ptr<Upgrade> state, std::vector<Multiaddr> addresses,
                                   Role role, bool wait_for_peer = true);
  // Dials the public addresses the peer listens on, if identify reports any
  // in time.
  Task<Result<ConnectionId>> dial_directly(std::shared_ptr<Upgrade> state);
  // The usable ones of addresses a peer sent, without any naming another
  // peer.
  std::vector<Multiaddr> usable_from(const PeerId& peer,
                                     const std::vector<Multiaddr>& addresses) const;
  Task<void> report_success(std::shared_ptr<Upgrade> state, ConnectionId direct);
  void report_failure(Upgrade& state, std::string error);
  void remember_observed(const Multiaddr& address);

  Config config_;
  std::optional<EventQueue<Event>> events_;
  // By relayed connection.
  std::map<ConnectionId, std::shared_ptr<Upgrade>> upgrades_;
  std::deque<Multiaddr> observed_;
  std::size_t active_ = 0;
};

}  // namespace tavoku::p2p::dcutr
