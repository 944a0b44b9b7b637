#pragma once

#include <chrono>

#include "tavoku/p2p/swarm/behaviour.hpp"

namespace tavoku::p2p::ping {

inline constexpr std::string_view kProtocolId = "/ipfs/ping/1.0.0";
inline constexpr std::size_t kPayloadLen = 32;

// Ping: echoes every 32-byte payload a peer sends on "/ipfs/ping/1.0.0",
// so other peers' liveness checks succeed, and measures round trips.
class Behaviour final : public p2p::Behaviour, public std::enable_shared_from_this<Behaviour> {
 public:
  std::vector<std::string> inbound_protocols() const override;
  Task<void> handle_inbound(std::shared_ptr<Connection> connection,
                            NegotiatedStream stream) override;

  // One round trip on a new stream; Protocol when the echo differs.
  Task<Result<std::chrono::steady_clock::duration>> ping(std::shared_ptr<Connection> connection);
};

}  // namespace tavoku::p2p::ping
