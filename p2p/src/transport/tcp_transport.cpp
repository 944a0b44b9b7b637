/*
 * Dials and accepts TCP connections and has the shared Upgrader turn their raw sockets into
 * secured, multiplexed ones. Inbound, a listener's accept loop asks the owner for a ticket and
 * then spawns a separate upgrade per socket, so a slow handshake does not hold up accepting.
 * Outbound, a dial first tries to leave from a listening port when reuse is on and may fall back
 * to a port the system picks. The listener's handle, its loop and its running upgrades share one
 * state, while the transport holds it weakly to find those ports. The address helpers at the end
 * also serve the QUIC transport.
 */
#include "tavoku/p2p/transport/tcp_transport.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <limits>

#include "tavoku/core/log.hpp"
#include "tavoku/p2p/util/spawn.hpp"

namespace tavoku::p2p {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// With as_tuple a failed operation yields its error code as a value instead of throwing, so the
// coroutines below handle errors by plain checks.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kLogTarget = "tavoku_p2p::tcp";

// Lets sockets of this process share a port with a listening socket: Linux
// refuses SO_REUSEADDR alone while the port has a listener. Systems without
// the option rely on SO_REUSEADDR alone.
template <class Socket>
void allow_port_sharing(Socket& socket, boost::system::error_code& ec) {
#ifdef SO_REUSEPORT
  // Asio has no public option type for SO_REUSEPORT, hence the detail template. The option has to
  // be set before bind to have an effect.
  socket.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ec);
#else
  (void)socket;
  (void)ec;
#endif
}

// asio::async_write's default completion condition hands the socket at most
// 64 KiB per send: a system call and a pass through the event loop for
// every 64 KiB. Offering everything that is left lets the kernel take as
// much as the socket buffer holds in one call.
std::size_t write_everything(const boost::system::error_code& ec, std::size_t) {
  // Returning 0 ends the write, which is what an error calls for. Any other value is an upper
  // bound for the next send; async_write stops by itself once the buffer is used up.
  return ec ? 0 : std::numeric_limits<std::size_t>::max();
}

// How one connect ended; local_unusable when the local endpoint asked for
// could not be bound, or the connection between the two endpoints exists
// already (or is being made), so another local port may still succeed.
struct ConnectOutcome {
  // Set only when the connect succeeded. On a timeout ec stays clear, so timed_out has to be
  // looked at before ec.
  std::unique_ptr<TcpStream> stream;
  boost::system::error_code ec;
  bool timed_out = false;
  bool local_unusable = false;
};

// Runs one connect attempt against a timer, optionally from a given local endpoint, and reports
// every socket error in the outcome. It does not retry; dial decides that from local_unusable.
Task<ConnectOutcome> connect_from(const tcp::endpoint& endpoint,
                                  std::chrono::steady_clock::duration timeout,
                                  std::optional<tcp::endpoint> local) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  ConnectOutcome result;
  tcp::socket socket(executor);
  // A given local endpoint needs the socket opened by hand, because the sharing options must be in
  // place before bind. Each step runs only while ec is clear, so the first error is the one
  // reported. Without a local endpoint, async_connect opens the socket itself.
  if (local) {
    boost::system::error_code& ec = result.ec;
    socket.open(local->protocol(), ec);
    if (!ec) socket.set_option(tcp::socket::reuse_address(true), ec);
    if (!ec) allow_port_sharing(socket, ec);
    // Matches the setting the listening socket gets in listen, so both bind the port for IPv6
    // alone.
    if (!ec && local->address().is_v6()) socket.set_option(asio::ip::v6_only(true), ec);
    if (!ec) socket.bind(*local, ec);
    if (ec) {
      // Any failure up to here concerns the local side, before the remote was contacted, so
      // another local port is worth trying.
      result.local_unusable = true;
      co_return result;
    }
  }
  asio::steady_timer timer(executor, timeout);
  // The first operation to finish cancels the other. As errors are values here, a refused connect
  // counts as finished too and ends the race at once instead of waiting for the timer. Index 1 of
  // the result means that the timer won.
  auto outcome =
      co_await (socket.async_connect(endpoint, kUseTuple) || timer.async_wait(kUseTuple));
  if (outcome.index() == 1) {
    result.timed_out = true;
    co_return result;
  }
  result.ec = std::get<0>(std::get<0>(outcome));
  if (result.ec) {
    // Only these two errors point at the local port or at an existing connection between the same
    // two endpoints. A refusal by the remote would be the same from any port and is not marked.
    result.local_unusable = local && (result.ec == asio::error::address_in_use ||
                                      result.ec == boost::system::errc::address_not_available);
    co_return result;
  }
  result.stream = std::make_unique<TcpStream>(std::move(socket));
  co_return result;
}

// Gives an empty address when the socket has no such endpoint, for example because the peer is
// already gone.
Multiaddr endpoint_address(const tcp::socket& socket, bool remote) {
  boost::system::error_code ec;
  const auto endpoint = remote ? socket.remote_endpoint(ec) : socket.local_endpoint(ec);
  if (ec) return {};
  return from_tcp_endpoint(endpoint);
}

}  // namespace

// Both addresses are read once, here, so they remain available after the socket is closed. Their
// initialisers read socket_, which therefore has to be declared before them in the class.
TcpStream::TcpStream(tcp::socket socket)
    : socket_(std::move(socket)),
      local_(endpoint_address(socket_, false)),
      remote_(endpoint_address(socket_, true)) {
  boost::system::error_code ec;
  // Small frames (acknowledgements, window updates) must not wait for Nagle.
  socket_.set_option(tcp::no_delay(true), ec);
}

TcpStream::~TcpStream() {
  close();
}

// A result of 0 means that the peer has ended its side and is not an error. An empty buffer would
// also give 0, so pass one with room for at least a byte.
Task<Result<std::size_t>> TcpStream::read_some(std::span<std::uint8_t> buffer) {
  auto [ec, n] =
      co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kUseTuple);
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return fail(Errc::Io, ec.message());
  co_return n;
}

// Finishes only when all of the data is sent or an error occurs. The data is not copied, so it has
// to stay valid until then, and a second write must not start meanwhile or the bytes could mix.
Task<Result<void>> TcpStream::write(core::ByteView data) {
  const auto buffer = asio::buffer(data.data(), data.size());
  auto [ec, n] = co_await asio::async_write(socket_, buffer, write_everything, kUseTuple);
  if (ec) co_return fail(Errc::Io, ec.message());
  co_return Result<void>{};
}

// May be called repeatedly, since a closed socket is left alone. Errors are dropped because the
// peer may have disconnected first. Reads and writes still under way end with an error, which is
// how the upgrader's deadline interrupts a handshake.
void TcpStream::close() {
  boost::system::error_code ec;
  if (socket_.is_open()) {
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }
}

namespace {

Result<std::unique_ptr<TcpStream>> to_result(ConnectOutcome outcome) {
  if (outcome.timed_out) return fail(Errc::Timeout, "connect timed out");
  if (outcome.ec) return fail(Errc::Io, "connect: " + outcome.ec.message());
  return std::move(outcome.stream);
}

}  // namespace

// One listening socket. The accept loop shares it, so closing the listener
// ends the loop even while the loop's coroutine still holds the state; the
// transport looks at it (weakly) for the port its dials leave from.
struct TcpListenerState {
  TcpListenerState(const asio::any_io_executor& executor, std::shared_ptr<const Upgrader> up,
                   std::chrono::steady_clock::duration timeout, InboundHandlers h)
      : acceptor(executor),
        upgrader(std::move(up)),
        inbound_timeout(timeout),
        handlers(std::move(h)) {}
  tcp::acceptor acceptor;
  std::shared_ptr<const Upgrader> upgrader;
  std::chrono::steady_clock::duration inbound_timeout;
  InboundHandlers handlers;
  std::vector<Multiaddr> addresses;
  bool closed = false;
};

namespace {

class TcpListener final : public TransportListener {
 public:
  explicit TcpListener(std::shared_ptr<TcpListenerState> state) : state_(std::move(state)) {}
  ~TcpListener() override { close(); }
  std::vector<Multiaddr> addresses() const override { return state_->addresses; }
  void close() override {
    // Set before the acceptor closes, so that the accept loop finds it when the cancelled accept
    // resumes it. reusable_endpoint reads it as well and stops offering this port.
    state_->closed = true;
    boost::system::error_code ec;
    state_->acceptor.close(ec);
  }

 private:
  std::shared_ptr<TcpListenerState> state_;
};

// The coroutine holds the ticket for the whole handshake and passes it on only on success; on
// failure it goes away with the frame. Sharing the state keeps the handlers alive even if the
// listener is closed meanwhile.
Task<void> upgrade_inbound(std::shared_ptr<TcpListenerState> state, tcp::socket socket,
                           UpgradeTicket ticket) {
  auto raw = std::make_unique<TcpStream>(std::move(socket));
  const Multiaddr remote = raw->remote_address();
  const Multiaddr local = raw->local_address();
  const auto deadline = std::chrono::steady_clock::now() + state->inbound_timeout;
  // The remote peer is not known in advance on an inbound connection, so no expected id is given.
  // The addresses were copied out above because the stream is moved away here.
  auto upgraded = co_await state->upgrader->upgrade(std::move(raw), Role::Responder, std::nullopt,
                                                    deadline, remote, local);
  if (!upgraded) {
    if (state->handlers.failed) state->handlers.failed(remote, upgraded.error());
    co_return;
  }
  state->handlers.established(std::move(*upgraded), std::move(ticket));
}

// Runs until the listener is closed. Errors of a single accept or a single peer only skip to the
// next round.
Task<void> accept_loop(std::shared_ptr<TcpListenerState> state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(kUseTuple);
    // Checked before ec, so a socket accepted just as the listener closed is dropped and not
    // offered to the owner.
    if (state->closed) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      TLOG(WARN, kLogTarget, "accept failed", {{"error", ec.message()}});
      // Out of descriptors and the like: give the system a moment.
      asio::steady_timer pause(state->acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(kUseTuple);
      if (state->closed) co_return;
      continue;
    }
    boost::system::error_code peer_ec;
    const auto endpoint = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;  // gone already
    auto ticket = state->handlers.admit(from_tcp_endpoint(endpoint));
    if (!ticket) {
      // Refused before any handshake work: the socket closes as it goes.
      continue;
    }
    const auto executor = state->acceptor.get_executor();
    spawn(executor, upgrade_inbound(state, std::move(socket), std::move(*ticket)),
          "tcp inbound upgrade");
  }
}

}  // namespace

TcpTransport::TcpTransport(Upgrader upgrader, std::chrono::steady_clock::duration inbound_timeout,
                           bool port_reuse)
    : upgrader_(std::make_shared<const Upgrader>(std::move(upgrader))),
      inbound_timeout_(inbound_timeout),
      port_reuse_(port_reuse) {}

bool TcpTransport::can_dial(const Multiaddr& address) const {
  return to_tcp_endpoint(address).has_value();
}

bool TcpTransport::can_listen(const Multiaddr& address) const {
  return !address.peer_id() && to_tcp_endpoint(address).has_value();
}

// Settles the expected peer, connects within the deadline and then upgrades with what is left of
// it. At most two connects are made: one from a listening port and one from a port the system
// picks.
Task<Result<UpgradedConnection>> TcpTransport::dial(Multiaddr address, DialOptions options) {
  auto endpoint = to_tcp_endpoint(address);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  auto expected = options.expected_peer;
  if (auto named = address.peer_id()) {
    if (expected && *expected != *named) {
      co_return fail(Errc::InvalidArgument, "address names another peer");
    }
    expected = named;
  }
  // The role in the upgrade is separate from who opened the TCP connection: a caller can dial and
  // still act as responder.
  const Role role = options.role.value_or(Role::Initiator);
  auto now = std::chrono::steady_clock::now();
  if (options.deadline <= now) co_return fail(Errc::Timeout, "connect timed out");
  std::optional<ConnectOutcome> outcome;
  // Empty when the caller wants its own port, when reuse is off or when no listener suits the
  // target; the dial then goes straight to the plain connect below.
  if (const auto local = options.own_port ? std::nullopt : reusable_endpoint(*endpoint)) {
    outcome = co_await connect_from(*endpoint, options.deadline - now, local);
    if (outcome->local_unusable) {
      TLOG(DEBUG, kLogTarget, "listen port unusable for dial",
           {{"remote", address.to_string()}, {"error", outcome->ec.message()}});
      // A dial in the responder role fails here and does not go on to try another port.
      if (role == Role::Responder) {
        co_return fail(Errc::Io,
                       "connect: listen port in use for this peer: " + outcome->ec.message());
      }
      outcome.reset();
      // The first attempt has used up part of the time, so the rest is worked out anew: with 10
      // seconds at the start and 3 spent, the second attempt gets 7.
      now = std::chrono::steady_clock::now();
      if (options.deadline <= now) co_return fail(Errc::Timeout, "connect timed out");
    }
  }
  // An outcome still set here is final, whether it is a success, a timeout or a refusal. Only one
  // reset above leads to the second attempt.
  if (!outcome) outcome = co_await connect_from(*endpoint, options.deadline - now, std::nullopt);
  auto raw = to_result(std::move(*outcome));
  if (!raw) co_return std::unexpected(raw.error());
  const Multiaddr remote = (*raw)->remote_address();
  const Multiaddr local = (*raw)->local_address();
  co_return co_await upgrader_->upgrade(std::move(*raw), role, std::move(expected),
                                        options.deadline, remote, local);
}

// Finds the local endpoint of an open listener from which the target can be dialed. The first one
// on the unspecified address wins at once; failing that, the first whose loopback nature matches
// the target's is used.
std::optional<tcp::endpoint> TcpTransport::reusable_endpoint(const tcp::endpoint& target) {
  if (!port_reuse_) return std::nullopt;
  // Drops listeners that are gone or closed. The loop below uses the result of lock() without a
  // check and relies on this having been done just before.
  std::erase_if(listeners_, [](const auto& weak) {
    auto state = weak.lock();
    return !state || state->closed;
  });
  std::optional<tcp::endpoint> specific;
  for (const auto& weak : listeners_) {
    auto state = weak.lock();
    boost::system::error_code ec;
    const auto bound = state->acceptor.local_endpoint(ec);
    if (ec || bound.address().is_v4() != target.address().is_v4()) continue;
    if (bound.address().is_unspecified()) return bound;
    if (!specific && bound.address().is_loopback() == target.address().is_loopback()) {
      specific = bound;
    }
  }
  return specific;
}

// Opens, configures, binds and listens in that order, each step skipped once ec is set, and then
// starts the accept loop. The returned handle closes the listener when it is destroyed.
Result<std::unique_ptr<TransportListener>> TcpTransport::listen(const Multiaddr& address,
                                                                InboundHandlers handlers) {
  auto endpoint = to_tcp_endpoint(address);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto state = std::make_shared<TcpListenerState>(upgrader_->executor(), upgrader_,
                                                  inbound_timeout_, std::move(handlers));
  auto& acceptor = state->acceptor;
  boost::system::error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // The listener needs the option as well as the dialing socket: Linux lets them share the port
  // only if both have set it.
  if (!ec && port_reuse_) allow_port_sharing(acceptor, ec);
  // Keeps an IPv6 listener from taking IPv4 traffic too, so an IPv4 listener can use the same port
  // number beside it.
  if (!ec && endpoint->address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Errc::Io, "listen on " + address.to_string() + ": " + ec.message());
  // Asking for port 0 makes the system choose, so the addresses are built from the endpoint really
  // bound, not from the requested one.
  const auto bound = acceptor.local_endpoint(ec);
  if (ec) return fail(Errc::Io, "listen: " + ec.message());
  state->addresses = expand_listen_address(bound);
  listeners_.push_back(state);
  spawn(upgrader_->executor(), accept_loop(state), "tcp accept loop");
  return std::make_unique<TcpListener>(std::move(state));
}

// Accepts an IP address and a TCP port, with an optional peer id at the end that is ignored here.
// Callers that care about the peer id read it from the address themselves.
Result<tcp::endpoint> to_tcp_endpoint(const Multiaddr& address) {
  const auto& c = address.components();
  std::size_t n = c.size();
  if (n > 0 && c[n - 1].protocol == Protocol::P2p) --n;
  // Names are caught before the shape check, so that the error says why an otherwise well-formed
  // address cannot be used.
  if (n >= 1 && (c[0].protocol == Protocol::Dns || c[0].protocol == Protocol::Dns4 ||
                 c[0].protocol == Protocol::Dns6 || c[0].protocol == Protocol::Dnsaddr)) {
    return fail(Errc::Unsupported, "name resolution is not supported: " + address.to_string());
  }
  if (n != 2 || c[1].protocol != Protocol::Tcp ||
      (c[0].protocol != Protocol::Ip4 && c[0].protocol != Protocol::Ip6)) {
    return fail(Errc::Unsupported, "not a TCP address: " + address.to_string());
  }
  // High byte first: 0x01, 0xBB gives 0x01BB, which is 443.
  const std::uint16_t port = static_cast<std::uint16_t>((c[1].value[0] << 8) | c[1].value[1]);
  if (c[0].protocol == Protocol::Ip4) {
    asio::ip::address_v4::bytes_type bytes;
    std::copy_n(c[0].value.begin(), 4, bytes.begin());
    return tcp::endpoint(asio::ip::address_v4(bytes), port);
  }
  asio::ip::address_v6::bytes_type bytes;
  std::copy_n(c[0].value.begin(), 16, bytes.begin());
  return tcp::endpoint(asio::ip::address_v6(bytes), port);
}

Multiaddr from_tcp_endpoint(const tcp::endpoint& endpoint) {
  std::vector<Component> components;
  auto address = endpoint.address();
  // A mapped IPv6 address stands for an IPv4 host. Reducing it to IPv4 gives the same host the
  // same multiaddr whichever kind of socket reported it.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    components.push_back({Protocol::Ip4, core::Bytes(bytes.begin(), bytes.end())});
  } else {
    const auto bytes = address.to_v6().to_bytes();
    components.push_back({Protocol::Ip6, core::Bytes(bytes.begin(), bytes.end())});
  }
  const std::uint16_t port = endpoint.port();
  components.push_back(
      {Protocol::Tcp, {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)}});
  return Multiaddr::from_components(std::move(components));
}

Task<Result<std::unique_ptr<TcpStream>>> tcp_connect(const tcp::endpoint& endpoint,
                                                     std::chrono::steady_clock::duration timeout,
                                                     std::optional<tcp::endpoint> local) {
  co_return to_result(co_await connect_from(endpoint, timeout, local));
}

// Turns the unspecified address into the addresses of the local interfaces, all with the
// endpoint's port; a specific address comes back alone. The result is never empty: if nothing can
// be listed, it holds the unspecified address itself.
std::vector<Multiaddr> expand_listen_address(const tcp::endpoint& endpoint) {
  if (!endpoint.address().is_unspecified()) return {from_tcp_endpoint(endpoint)};
  std::vector<Multiaddr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {from_tcp_endpoint(endpoint)};
  const int family = endpoint.address().is_v4() ? AF_INET : AF_INET6;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs lists an interface once per address and may give entries without one, so the
    // pointer has to be checked before the family is read.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != family) continue;
    asio::ip::address address;
    if (family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      // The system stores the address in network byte order, while address_v4 takes the number in
      // host order.
      address = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
    } else {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::copy_n(sin6->sin6_addr.s6_addr, 16, bytes.begin());
      const asio::ip::address_v6 v6(bytes);
      if (v6.is_link_local()) continue;  // unusable without a zone
      address = v6;
    }
    auto addr = from_tcp_endpoint(tcp::endpoint(address, endpoint.port()));
    // Two interfaces may carry the same address, which should be reported once.
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(std::move(addr));
  }
  freeifaddrs(list);
  if (out.empty()) out.push_back(from_tcp_endpoint(endpoint));
  return out;
}

}  // namespace tavoku::p2p
