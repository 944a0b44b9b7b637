#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <vector>

#include "tavoku/p2p/crypto/keypair.hpp"
#include "tavoku/p2p/multiformats/multiaddr.hpp"
#include "tavoku/p2p/transport/quic/quic_endpoint.hpp"
#include "tavoku/p2p/transport/transport.hpp"

namespace tavoku::p2p::quic {

// QUIC v1: dials and listens on /ip4/A/udp/P/quic-v1 and /ip6/A/udp/P/quic-v1
// (with an optional trailing /p2p/ID when dialing). Its connections are
// secured and multiplexed by QUIC itself: no Noise, no Yamux.
//
// Dials leave from a listening endpoint of the same address family when
// there is one, so peers see our listen port; otherwise (or when the dial
// asks for its own port) from an endpoint of their own on a port the system
// picks. Endpoints live as long as the
// transport: closing a listener stops new inbound connections only.
class QuicTransport final : public Transport {
 public:
  QuicTransport(boost::asio::any_io_executor executor, Keypair host, QuicConfig config = {});
  ~QuicTransport() override;

  bool can_dial(const Multiaddr& address) const override;
  bool can_listen(const Multiaddr& address) const override;
  Task<Result<UpgradedConnection>> dial(Multiaddr address, DialOptions options) override;
  Result<std::unique_ptr<TransportListener>> listen(const Multiaddr& address,
                                                    InboundHandlers handlers) override;

 private:
  // The endpoint a dial to target leaves from, made when there is none;
  // with own_port never a listening one.
  Result<std::shared_ptr<QuicEndpoint>> dial_endpoint(const udp::endpoint& target, bool own_port);

  boost::asio::any_io_executor executor_;
  Keypair host_;
  QuicConfig config_;
  std::vector<std::shared_ptr<QuicEndpoint>> listening_;
  std::shared_ptr<QuicEndpoint> dial_v4_;
  std::shared_ptr<QuicEndpoint> dial_v6_;
};

// The UDP endpoint of /ip4/A/udp/P/quic-v1 or /ip6/A/udp/P/quic-v1, with an
// optional trailing /p2p/ID. Unsupported for anything else.
Result<udp::endpoint> to_quic_endpoint(const Multiaddr& address);

Multiaddr from_quic_endpoint(const udp::endpoint& endpoint);

}  // namespace tavoku::p2p::quic

namespace tavoku::p2p {

class Swarm;

// QUIC for swarm, on its strand and with its key:
// add_transport(make_quic_transport(*swarm)).
std::shared_ptr<Transport> make_quic_transport(const Swarm& swarm, quic::QuicConfig config = {});

}  // namespace tavoku::p2p
