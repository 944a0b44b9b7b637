/*
 * Splits relayed addresses into the relay's part and an optional target, and hands dialing and
 * listening to the relay client. An address that names a target can be dialed; one that stops at
 * the circuit can be listened on, so no address is both.
 */
#include "tavoku/p2p/transport/circuit_transport.hpp"

#include "tavoku/p2p/protocols/relay/relay_client.hpp"

namespace tavoku::p2p {

std::optional<CircuitAddress> parse_circuit_address(const Multiaddr& address) {
  const auto& c = address.components();
  std::size_t circuit = c.size();
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (c[i].protocol != Protocol::P2pCircuit) continue;
    if (circuit != c.size()) return std::nullopt;  // a circuit through a circuit
    circuit = i;
  }
  // The test for zero comes before the index, which would otherwise wrap. The relay's peer id must
  // stand directly before the circuit.
  if (circuit == c.size() || circuit == 0 || c[circuit - 1].protocol != Protocol::P2p) {
    return std::nullopt;
  }
  auto relay = PeerId::from_bytes(c[circuit - 1].value);
  if (!relay) return std::nullopt;
  std::optional<PeerId> target;
  // With the parts ip4, tcp, p2p, p2p-circuit, p2p the circuit is at index 3, so 5 - 3 - 1 leaves
  // one part: the target.
  const std::size_t after = c.size() - circuit - 1;
  if (after == 1) {
    if (c.back().protocol != Protocol::P2p) return std::nullopt;
    target = PeerId::from_bytes(c.back().value);
    if (!target) return std::nullopt;
  } else if (after != 0) {
    return std::nullopt;
  }
  std::vector<Component> before(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(circuit));
  return CircuitAddress{Multiaddr::from_components(std::move(before)), std::move(*relay),
                        std::move(target)};
}

bool CircuitTransport::can_dial(const Multiaddr& address) const {
  auto parsed = parse_circuit_address(address);
  return parsed && parsed->target;
}

bool CircuitTransport::can_listen(const Multiaddr& address) const {
  auto parsed = parse_circuit_address(address);
  return parsed && !parsed->target;
}

Task<Result<UpgradedConnection>> CircuitTransport::dial(Multiaddr address, DialOptions options) {
  // The coroutine continues on its own copy, so it does not read the member again once the dial
  // has suspended.
  auto client = client_;
  co_return co_await client->dial(std::move(address), std::move(options));
}

Result<std::unique_ptr<TransportListener>> CircuitTransport::listen(const Multiaddr& address,
                                                                    InboundHandlers handlers) {
  return client_->listen(address, std::move(handlers));
}

}  // namespace tavoku::p2p
