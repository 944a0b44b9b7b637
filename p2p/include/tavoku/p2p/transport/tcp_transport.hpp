#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "tavoku/p2p/multiformats/multiaddr.hpp"
#include "tavoku/p2p/transport/byte_stream.hpp"
#include "tavoku/p2p/transport/transport.hpp"
#include "tavoku/p2p/transport/upgrader.hpp"

namespace tavoku::p2p {

// A TCP connection as a byte stream.
class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket);
  ~TcpStream() override;

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  Task<Result<void>> write(core::ByteView data) override;
  void close() override;

  const Multiaddr& local_address() const { return local_; }
  const Multiaddr& remote_address() const { return remote_; }

 private:
  boost::asio::ip::tcp::socket socket_;
  Multiaddr local_;
  Multiaddr remote_;
};

// TCP with Noise and Yamux: dials and listens on /ip4/A/tcp/P and
// /ip6/A/tcp/P (with an optional trailing /p2p/ID when dialing).
class TcpTransport final : public Transport {
 public:
  // inbound_timeout bounds the upgrade of each accepted connection.
  TcpTransport(Upgrader upgrader, std::chrono::steady_clock::duration inbound_timeout);

  bool can_dial(const Multiaddr& address) const override;
  bool can_listen(const Multiaddr& address) const override;
  Task<Result<UpgradedConnection>> dial(Multiaddr address, DialOptions options) override;
  Result<std::unique_ptr<TransportListener>> listen(const Multiaddr& address,
                                                    InboundHandlers handlers) override;

 private:
  std::shared_ptr<const Upgrader> upgrader_;
  std::chrono::steady_clock::duration inbound_timeout_;
};

// The TCP endpoint of /ip4/A/tcp/P or /ip6/A/tcp/P, with an optional
// trailing /p2p/ID. Unsupported for names (/dns4, /dns6, /dnsaddr: we
// resolve nothing) and other transports; InvalidArgument otherwise.
Result<boost::asio::ip::tcp::endpoint> to_tcp_endpoint(const Multiaddr& address);

Multiaddr from_tcp_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);

// Connects to endpoint within timeout (Timeout after it, Io on refusal).
Task<Result<std::unique_ptr<TcpStream>>> tcp_connect(const boost::asio::ip::tcp::endpoint& endpoint,
                                                     std::chrono::steady_clock::duration timeout);

// The concrete addresses of a listener bound to endpoint: the interface
// addresses of its family when bound to the unspecified address, else
// endpoint itself.
std::vector<Multiaddr> expand_listen_address(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace tavoku::p2p
