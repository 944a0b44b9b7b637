#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavoku/core/bytes.hpp"
#include "tavoku/p2p/multiformats/multiaddr.hpp"
#include "tavoku/p2p/multiformats/peer_id.hpp"

// What the application asks of the node, and what the node reports back.
// The driver answers reports (listening addresses, connected peers) with
// events; there is no reply channel.
namespace tavoku::node {

namespace command {
// Sends data as one direct-message request to a connected peer. With a
// correlation id, the outcome comes back as a SendOutcome event carrying it.
struct SendMessage {
  p2p::PeerId peer_id;
  core::Bytes data;
  std::optional<std::uint64_t> correlation_id;
};
// Opens a connection with the addresses the node already knows.
struct Dial {
  p2p::PeerId peer_id;
};
// Opens a connection with exactly these addresses.
struct DialWithAddresses {
  p2p::PeerId peer_id;
  std::vector<p2p::Multiaddr> addresses;
};
struct GetListeningAddresses {};
struct Subscribe {
  std::string topic;
};
struct Publish {
  std::string topic;
  core::Bytes data;
};
struct PutRecord {
  core::Bytes key;
  core::Bytes value;
};
struct GetRecord {
  core::Bytes key;
};
struct GetConnectedPeers {};
// Joins the network: DHT bootstrap and connections to the relays.
struct Bootstrap {};
// Listens for incoming connections through one relay.
struct ListenOnRelay {
  p2p::Multiaddr relay_addr;
};
struct Shutdown {};
}  // namespace command

using NodeCommand =
    std::variant<command::SendMessage, command::Dial, command::DialWithAddresses,
                 command::GetListeningAddresses, command::Subscribe, command::Publish,
                 command::PutRecord, command::GetRecord, command::GetConnectedPeers,
                 command::Bootstrap, command::ListenOnRelay, command::Shutdown>;

namespace event {
struct GossipMessage {
  std::optional<p2p::PeerId> source;
  std::string topic;
  core::Bytes data;
};
// A peer on the local network (once per reported address).
struct PeerDiscovered {
  p2p::PeerId peer_id;
};
// The first connection to a peer is up.
struct PeerConnected {
  p2p::PeerId peer_id;
  bool relayed = false;
};
// Hole punching replaced a relayed connection by a direct one.
struct ConnectionUpgraded {
  p2p::PeerId peer_id;
};
// The last connection to a peer closed.
struct PeerDisconnected {
  p2p::PeerId peer_id;
};
// A direct-message request arrived.
struct MessageReceived {
  p2p::PeerId peer_id;
  core::Bytes data;
};
struct DhtRecordFound {
  core::Bytes key;
  core::Bytes value;
};
// The node listens on a new address (a relay circuit address included).
struct ListeningOn {
  p2p::Multiaddr address;
};
struct ConnectedPeers {
  std::vector<p2p::PeerId> peers;
};
struct ListeningAddresses {
  std::vector<p2p::Multiaddr> addresses;
};
// An address reachable from outside was found.
struct ExternalAddress {
  p2p::Multiaddr address;
};
struct NatStatus {
  bool is_public = false;
};
// What became of a SendMessage that carried a correlation id: delivered
// once the peer acknowledged it; otherwise error says why not (not
// connected, connection lost, timed out).
struct SendOutcome {
  std::uint64_t correlation_id = 0;
  p2p::PeerId peer_id;
  bool delivered = false;
  std::string error;
};
}  // namespace event

using NodeEvent = std::variant<event::GossipMessage, event::PeerDiscovered, event::PeerConnected,
                               event::ConnectionUpgraded, event::PeerDisconnected,
                               event::MessageReceived, event::DhtRecordFound, event::ListeningOn,
                               event::ConnectedPeers, event::ListeningAddresses,
                               event::ExternalAddress, event::NatStatus, event::SendOutcome>;

}  // namespace tavoku::node
