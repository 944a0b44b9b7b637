#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavoku/p2p/multiformats/multiaddr.hpp"
#include "tavoku/p2p/multiformats/peer_id.hpp"

namespace tavoku::p2p {

class Connection;

using ConnectionId = std::uint64_t;

enum class Direction : std::uint8_t { Inbound, Outbound };

struct NewListenAddr {
  Multiaddr address;
};

struct ExpiredListenAddr {
  Multiaddr address;
};

// An address others can reach us at (found by NAT detection, port mapping
// or the application), which identify advertises.
struct NewExternalAddr {
  Multiaddr address;
};

struct ExpiredExternalAddr {
  Multiaddr address;
};

struct ConnectionEstablished {
  PeerId peer;
  ConnectionId connection = 0;
  Multiaddr remote_address;
  Direction direction = Direction::Outbound;
  std::size_t connections_to_peer = 0;  // including this one
  bool relayed = false;                 // carried through a relay (/p2p-circuit)
};

struct ConnectionClosed {
  PeerId peer;
  ConnectionId connection = 0;
  Multiaddr remote_address;
  std::size_t connections_to_peer = 0;  // still open after this one
  std::string cause;
  bool relayed = false;
};

struct OutgoingConnectionError {
  std::optional<PeerId> peer;
  std::string error;
};

struct IncomingConnectionError {
  Multiaddr remote_address;
  std::string error;
};

// What the swarm itself reports to the host's consumer. Protocols report
// through queues of their own.
using SwarmEvent = std::variant<NewListenAddr, ExpiredListenAddr, NewExternalAddr,
                                ExpiredExternalAddr, ConnectionEstablished, ConnectionClosed,
                                OutgoingConnectionError, IncomingConnectionError>;

// What the swarm tells every behaviour.
struct ConnectionOpened {
  std::shared_ptr<Connection> connection;
  std::size_t connections_to_peer = 0;  // including this one
};

struct ConnectionEnded {
  std::shared_ptr<Connection> connection;
  std::size_t connections_to_peer = 0;  // still open after this one
  std::string cause;
};

struct DialFailure {
  std::optional<PeerId> peer;
  std::string error;
};

// What a peer said about itself (learned by identify): the protocols it
// speaks, the addresses it listens on, and the address it sees us at.
struct PeerIdentified {
  PeerId peer;
  ConnectionId connection = 0;
  std::string protocol_version;
  std::string agent_version;
  std::vector<std::string> protocols;
  std::vector<Multiaddr> listen_addrs;
  std::optional<Multiaddr> observed_addr;
};

// The host is stopping: background work (heartbeats, probes, refreshes)
// ends now.
struct HostShutdown {};

using FromSwarm =
    std::variant<ConnectionOpened, ConnectionEnded, DialFailure, PeerIdentified, NewListenAddr,
                 ExpiredListenAddr, NewExternalAddr, ExpiredExternalAddr, HostShutdown>;

}  // namespace tavoku::p2p
