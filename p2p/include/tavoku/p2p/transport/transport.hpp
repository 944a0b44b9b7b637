#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tavoku/p2p/multiformats/multiaddr.hpp"
#include "tavoku/p2p/multiformats/peer_id.hpp"
#include "tavoku/p2p/muxer/stream_muxer.hpp"

namespace tavoku::p2p {

// Which side of the handshakes (multistream-select, security, stream ids)
// a connection takes. Normally the dialer initiates; hole punching may
// assign the roles otherwise.
enum class Role : std::uint8_t { Initiator, Responder };

// What a transport hands the swarm: a connection whose peer proved its
// identity, carrying multiplexed streams. The muxer is not started yet.
struct UpgradedConnection {
  PeerId peer;
  std::shared_ptr<StreamMuxer> muxer;
  Multiaddr remote_address;  // without /p2p
  Multiaddr local_address;
  // Carried through a relay, with the relay's limits on time and bytes.
  bool limited = false;
};

// Held while an inbound connection is being upgraded; the swarm counts
// these to bound the handshakes under way. Releases its place when dropped.
class UpgradeTicket {
 public:
  UpgradeTicket() = default;
  explicit UpgradeTicket(std::function<void()> release) : release_(std::move(release)) {}
  UpgradeTicket(UpgradeTicket&& other) noexcept : release_(std::exchange(other.release_, {})) {}
  UpgradeTicket& operator=(UpgradeTicket&& other) noexcept {
    if (this != &other) {
      reset();
      release_ = std::exchange(other.release_, {});
    }
    return *this;
  }
  UpgradeTicket(const UpgradeTicket&) = delete;
  UpgradeTicket& operator=(const UpgradeTicket&) = delete;
  ~UpgradeTicket() { reset(); }

 private:
  void reset() {
    if (release_) std::exchange(release_, {})();
  }
  std::function<void()> release_;
};

// How a listener reports to its owner. Every call arrives on the strand.
struct InboundHandlers {
  // Asked for each new raw connection before any handshake; no ticket means
  // refuse it (it is closed at once).
  std::function<std::optional<UpgradeTicket>(const Multiaddr& remote)> admit;
  // An inbound connection finished its upgrade.
  std::function<void(UpgradedConnection, UpgradeTicket)> established;
  // An admitted inbound connection failed before it was upgraded.
  std::function<void(const Multiaddr& remote, const Error& error)> failed;
  // The listener stopped for good on its own (not by close()); the swarm
  // forgets it and its addresses expire.
  std::function<void(const Error& error)> closed;
  // A listener that learns where it is reachable only later (a relay
  // reservation) reports each address as it becomes usable and as it stops
  // being usable. Never called from inside Transport::listen.
  std::function<void(const Multiaddr& address)> address_added;
  std::function<void(const Multiaddr& address)> address_removed;
};

// A listening socket (or a relay reservation) of one transport.
class TransportListener {
 public:
  virtual ~TransportListener() = default;
  // The concrete addresses it is reachable at (ports filled in, unspecified
  // addresses expanded to the interfaces'), as known when listen returns;
  // later changes arrive through InboundHandlers.
  virtual std::vector<Multiaddr> addresses() const = 0;
  // Stops accepting; connections already handed over stay.
  virtual void close() = 0;
};

struct DialOptions {
  // Authentication fails unless the peer proves this identity.
  std::optional<PeerId> expected_peer;
  // Overrides the dialer's usual Initiator role.
  std::optional<Role> role;
  // The dial and every handshake finish by then, or the dial fails.
  std::chrono::steady_clock::time_point deadline;
  // Leave from a port of its own, never a listening one. A NAT lets in
  // packets from where the peer already sends to (our listening port, for
  // a peer connected to us), so a dial-back that must tell whether the
  // peer is reachable by anyone cannot come from there.
  bool own_port = false;
};

// One way of reaching peers: TCP with Noise and Yamux, QUIC, a relay. The
// swarm asks each transport in turn which addresses it handles.
class Transport {
 public:
  virtual ~Transport() = default;

  virtual bool can_dial(const Multiaddr& address) const = 0;
  virtual bool can_listen(const Multiaddr& address) const = 0;
  // Connects to address and upgrades the connection.
  virtual Task<Result<UpgradedConnection>> dial(Multiaddr address, DialOptions options) = 0;
  // Starts listening on address; inbound connections go to handlers.
  virtual Result<std::unique_ptr<TransportListener>> listen(const Multiaddr& address,
                                                            InboundHandlers handlers) = 0;
};

}  // namespace tavoku::p2p
