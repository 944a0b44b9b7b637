#pragma once

#include <chrono>
#include <map>

#include "tavoku/p2p/swarm/behaviour.hpp"

namespace tavoku::p2p::ping {

inline constexpr std::string_view kProtocolId = "/ipfs/ping/1.0.0";
inline constexpr std::size_t kPayloadLen = 32;

struct Config {
  // A round trip of ours fails after this.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(20);
  // An inbound ping stream on which no ping arrives for this long is ended.
  std::chrono::steady_clock::duration inbound_idle = std::chrono::seconds(60);
  // Inbound ping streams one peer may hold open at once; more are reset.
  std::size_t max_inbound_streams_per_peer = 2;
};

// Ping: echoes every 32-byte payload a peer sends on "/ipfs/ping/1.0.0",
// so other peers' liveness checks succeed, and measures round trips.
class Behaviour final : public p2p::Behaviour, public std::enable_shared_from_this<Behaviour> {
 public:
  explicit Behaviour(Config config = {}) : config_(config) {}

  std::vector<std::string> inbound_protocols() const override;
  Task<void> handle_inbound(std::shared_ptr<Connection> connection,
                            NegotiatedStream stream) override;

  // One round trip on a new stream; Protocol when the echo differs,
  // Timeout when it does not come in time.
  Task<Result<std::chrono::steady_clock::duration>> ping(std::shared_ptr<Connection> connection);

 private:
  Config config_;
  std::map<PeerId, std::size_t> inbound_streams_;
};

}  // namespace tavoku::p2p::ping
