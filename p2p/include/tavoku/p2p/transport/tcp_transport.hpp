#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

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

struct TcpListenerState;

// TCP with Noise and Yamux: dials and listens on /ip4/A/tcp/P and
// /ip6/A/tcp/P (with an optional trailing /p2p/ID when dialing).
//
// With port reuse (the default) listening sockets allow their port to be
// shared (SO_REUSEADDR, SO_REUSEPORT) and dials leave from the port of a
// listening socket of the same address family, so a NAT maps our dials and
// our listen port alike: what peers observe of us is an address they can
// dial back, and hole punching can open the mapping peers are told about.
// When that port cannot be used for a dial (a connection between the same
// two endpoints exists or is being made), the dial leaves from a port of
// the system's choosing instead, except when it is to take the responder
// role: such a dial meets a peer's listener, which takes the responder role
// too, so it fails at once instead.
class TcpTransport final : public Transport {
 public:
  // inbound_timeout bounds the upgrade of each accepted connection.
  TcpTransport(Upgrader upgrader, std::chrono::steady_clock::duration inbound_timeout,
               bool port_reuse = true);

  bool can_dial(const Multiaddr& address) const override;
  bool can_listen(const Multiaddr& address) const override;
  Task<Result<UpgradedConnection>> dial(Multiaddr address, DialOptions options) override;
  Result<std::unique_ptr<TransportListener>> listen(const Multiaddr& address,
                                                    InboundHandlers handlers) override;

 private:
  // The local endpoint a dial to target leaves from: a listening socket's
  // of target's family, one bound to the unspecified address first, else
  // one whose address is loopback exactly when target's is.
  std::optional<boost::asio::ip::tcp::endpoint> reusable_endpoint(
      const boost::asio::ip::tcp::endpoint& target);

  std::shared_ptr<const Upgrader> upgrader_;
  std::chrono::steady_clock::duration inbound_timeout_;
  bool port_reuse_;
  std::vector<std::weak_ptr<TcpListenerState>> listeners_;
};

// The TCP endpoint of /ip4/A/tcp/P or /ip6/A/tcp/P, with an optional
// trailing /p2p/ID. Unsupported for names (/dns4, /dns6, /dnsaddr: we
// resolve nothing) and other transports; InvalidArgument otherwise.
Result<boost::asio::ip::tcp::endpoint> to_tcp_endpoint(const Multiaddr& address);

Multiaddr from_tcp_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);

// Connects to endpoint within timeout (Timeout after it, Io on refusal).
// With local, the socket shares its port (SO_REUSEADDR, SO_REUSEPORT) and
// leaves from local; Io as well when local cannot be bound or the
// connection between the two endpoints exists already.
Task<Result<std::unique_ptr<TcpStream>>> tcp_connect(
    const boost::asio::ip::tcp::endpoint& endpoint, std::chrono::steady_clock::duration timeout,
    std::optional<boost::asio::ip::tcp::endpoint> local = std::nullopt);

// The concrete addresses of a listener bound to endpoint: the interface
// addresses of its family when bound to the unspecified address, else
// endpoint itself.
std::vector<Multiaddr> expand_listen_address(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace tavoku::p2p
