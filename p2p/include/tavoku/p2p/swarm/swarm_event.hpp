#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "tavoku/p2p/multiformats/multiaddr.hpp"
#include "tavoku/p2p/multiformats/peer_id.hpp"
#include "tavoku/p2p/protocols/identify_message.hpp"
#include "tavoku/p2p/protocols/request_response_events.hpp"

namespace tavoku::p2p {

using ConnectionId = std::uint64_t;

enum class Direction : std::uint8_t { Inbound, Outbound };

struct NewListenAddr {
  Multiaddr address;
};

struct ConnectionEstablished {
  PeerId peer;
  ConnectionId connection = 0;
  Multiaddr remote_address;
  Direction direction = Direction::Outbound;
  std::size_t connections_to_peer = 0;  // including this one
};

struct ConnectionClosed {
  PeerId peer;
  ConnectionId connection = 0;
  Multiaddr remote_address;
  std::size_t connections_to_peer = 0;  // still open after this one
  std::string cause;
};

struct OutgoingConnectionError {
  std::optional<PeerId> peer;
  std::string error;
};

struct IncomingConnectionError {
  Multiaddr remote_address;
  std::string error;
};

struct IdentifyReceived {
  PeerId peer;
  ConnectionId connection = 0;
  identify::Info info;
};

// Everything the host reports, from the swarm and from its protocols. Later
// protocols add their events here.
using SwarmEvent =
    std::variant<NewListenAddr, ConnectionEstablished, ConnectionClosed, OutgoingConnectionError,
                 IncomingConnectionError, IdentifyReceived, request_response::InboundRequest,
                 request_response::OutboundResponse, request_response::OutboundFailure,
                 request_response::InboundFailure>;

}  // namespace tavoku::p2p
