#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "tavoku/p2p/protocols/relay/relay_message.hpp"
#include "tavoku/p2p/swarm/behaviour.hpp"

namespace tavoku::p2p::relay {

// What one relay offers and holds at most. The circuit limits are far above
// the 2 minutes and 128 KiB other libp2p relays grant by default: a direct
// message of 50 MiB travels as up to twice as many CBOR bytes, and this
// network's peers may have no other way to reach each other.
struct RelayServerConfig {
  // A reservation lasts this long unless renewed.
  std::chrono::seconds reservation_ttl{3600};
  // Reservations held at once: in all, by one peer (one per connection),
  // and by the peers of one IP address.
  std::size_t max_reservations = 128;
  std::size_t max_reservations_per_peer = 4;
  std::size_t max_reservations_per_ip = 8;
  // Circuits relayed at once: in all, and with one peer at either end.
  std::size_t max_circuits = 64;
  std::size_t max_circuits_per_peer = 8;
  // A circuit is reset after this long, or once either direction has
  // carried more than this many bytes (0: no limit).
  std::chrono::seconds circuit_duration{600};
  std::uint64_t circuit_data_limit = 256ull * 1024 * 1024;
  // Bytes per second each direction of a circuit may carry (0: no cap), so
  // one pair of peers cannot take the relay's whole bandwidth. Bursts of up
  // to a second's worth pass at once.
  std::uint64_t circuit_bytes_per_second = 8ull * 1024 * 1024;
  // Reading a client's hop message, and the whole stop exchange with a
  // circuit's target, must finish within this.
  std::chrono::steady_clock::duration stream_timeout = std::chrono::seconds(10);
  // Relay addresses named in a reservation.
  std::size_t max_reservation_addrs = 16;
};

// The relay side of circuit relay v2 ("/libp2p/circuit/relay/0.2.0/hop"):
// grants reservations to peers that ask on a direct connection (with a
// signed voucher), and joins a client's hop stream to a stop stream it
// opens on the reserved target's connection, carrying bytes both ways
// within the circuit limits. Refusals carry the protocol's status codes.
class RelayServer final : public Behaviour, public std::enable_shared_from_this<RelayServer> {
 public:
  explicit RelayServer(RelayServerConfig config = {}) : config_(config) {}

  std::vector<std::string> inbound_protocols() const override;
  void on_swarm_event(const FromSwarm& event) override;
  Task<void> handle_inbound(std::shared_ptr<Connection> connection,
                            NegotiatedStream stream) override;

  const RelayServerConfig& config() const { return config_; }
  // Reservations and circuits held right now.
  std::size_t reservation_count();
  std::size_t circuit_count() const { return circuits_; }

 private:
  struct Held {
    PeerId peer;
    std::string ip;
    std::chrono::steady_clock::time_point expires;
    std::weak_ptr<Connection> connection;
    // Forgets the reservation when it expires, which lets its connection
    // idle out; replaced (and so cancelled) by a renewal.
    std::shared_ptr<boost::asio::steady_timer> expiry;
  };
  class CircuitSlot;

  Task<void> reserve(std::shared_ptr<Connection> connection, std::shared_ptr<MuxedStream> stream);
  Task<void> connect(std::shared_ptr<Connection> connection, std::shared_ptr<MuxedStream> stream,
                     HopMessage request);
  Task<void> splice(std::shared_ptr<MuxedStream> source, std::shared_ptr<MuxedStream> target,
                    std::string what);
  Task<void> pump(std::shared_ptr<MuxedStream> from, std::shared_ptr<MuxedStream> to);
  // Forgets reservations that expired or whose connection ended.
  void purge();
  std::optional<Limit> limit() const;

  RelayServerConfig config_;
  std::map<ConnectionId, Held> reservations_;
  std::size_t circuits_ = 0;
  std::map<PeerId, std::size_t> circuits_per_peer_;
};

}  // namespace tavoku::p2p::relay
