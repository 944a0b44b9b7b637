#pragma once

#include <memory>
#include <optional>

#include "tavoku/p2p/transport/transport.hpp"

namespace tavoku::p2p {

namespace relay {
class RelayClient;
}

// The parts of a relayed address "<relay addr>/p2p/<relay>/p2p-circuit[/p2p/<target>]".
struct CircuitAddress {
  // Everything before /p2p-circuit: how to reach the relay, ending in its
  // /p2p id (possibly nothing else).
  Multiaddr relay_address;
  PeerId relay;
  std::optional<PeerId> target;
};

// nullopt unless address holds exactly one /p2p-circuit, preceded by the
// relay's /p2p id and followed by nothing or by the target's /p2p id.
std::optional<CircuitAddress> parse_circuit_address(const Multiaddr& address);

// The circuit relay v2 client as a transport: dials
// "<relay addr>/p2p/<relay>/p2p-circuit/p2p/<target>" through the relay and
// listens on "<relay addr>/p2p/<relay>/p2p-circuit" by holding a
// reservation there. Noise and Yamux run over the relayed stream; the
// connections are limited. The work is the RelayClient's, which must be
// added to the same swarm.
class CircuitTransport final : public Transport {
 public:
  explicit CircuitTransport(std::shared_ptr<relay::RelayClient> client)
      : client_(std::move(client)) {}

  bool can_dial(const Multiaddr& address) const override;
  bool can_listen(const Multiaddr& address) const override;
  Task<Result<UpgradedConnection>> dial(Multiaddr address, DialOptions options) override;
  Result<std::unique_ptr<TransportListener>> listen(const Multiaddr& address,
                                                    InboundHandlers handlers) override;

 private:
  std::shared_ptr<relay::RelayClient> client_;
};

}  // namespace tavoku::p2p
