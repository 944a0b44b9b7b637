#include <gnutls/crypto.h>
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../fuzz/quic_initial.hpp"
#include "coro_test.hpp"
#include "hostile_peer.hpp"
#include "tavoku/core/identity.hpp"
#include "tavoku/p2p/transport/quic/quic_endpoint.hpp"

namespace tavoku::p2p::quic {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::kPatience;
using testing::run;

using testing::make_keypair;

const udp::endpoint kLoopback(asio::ip::make_address_v4("127.0.0.1"), 0);

std::chrono::steady_clock::time_point soon() {
  return std::chrono::steady_clock::now() + kPatience;
}

// An endpoint on loopback that remembers what its listener reported.
struct Node {
  Node(asio::io_context& io, QuicConfig config = {}) : host(make_keypair()) {
    auto bound = QuicEndpoint::bind(io.get_executor(), host, kLoopback, std::move(config));
    EXPECT_TRUE(bound) << bound.error();
    endpoint = std::move(*bound);
    InboundHooks hooks;
    hooks.admit = [this](const udp::endpoint&) {
      ++admitted;
      return true;
    };
    hooks.established = [this](std::shared_ptr<QuicConnection> c) {
      inbound.push_back(std::move(c));
    };
    hooks.failed = [this](const udp::endpoint&, const Error& e) { failures.push_back(e); };
    endpoint->listen(std::move(hooks));
  }

  Keypair host;
  std::unique_ptr<QuicEndpoint> endpoint;
  std::vector<std::shared_ptr<QuicConnection>> inbound;
  std::vector<Error> failures;
  std::size_t admitted = 0;
};

TEST(QuicHandshake, BothSidesLearnEachOthersPeerIdInEitherDirection) {
  asio::io_context io;
  Node a(io);
  Node b(io);
  run(io, [&]() -> Task<void> {
    const auto b_address = b.endpoint->local_endpoint();
    const std::optional<PeerId> b_id = b.host.peer_id();
    const auto until = soon();
    auto ab = co_await a.endpoint->connect(b_address, b_id, until);
    EXPECT_TRUE(ab) << ab.error();
    if (!ab) co_return;
    EXPECT_EQ((*ab)->peer(), b.host.peer_id());
    EXPECT_FALSE((*ab)->is_server());
    EXPECT_TRUE(co_await eventually([&] { return b.inbound.size() == 1; }));
    if (b.inbound.size() != 1) co_return;
    EXPECT_EQ(b.inbound[0]->peer(), a.host.peer_id());
    EXPECT_EQ(b.inbound[0]->state(), QuicConnection::State::Established);

    // The other way round, with no identity expected: the certificate alone
    // tells the dialer whom it reached.
    const auto a_address = a.endpoint->local_endpoint();
    auto ba = co_await b.endpoint->connect(a_address, std::nullopt, until);
    EXPECT_TRUE(ba) << ba.error();
    if (!ba) co_return;
    EXPECT_EQ((*ba)->peer(), a.host.peer_id());
    EXPECT_TRUE(co_await eventually([&] { return a.inbound.size() == 1; }));
    if (a.inbound.size() != 1) co_return;
    EXPECT_EQ(a.inbound[0]->peer(), b.host.peer_id());
    EXPECT_EQ(a.endpoint->connection_count(), 2u);
    EXPECT_TRUE(a.failures.empty());
    EXPECT_TRUE(b.failures.empty());

    // Closing one side ends the other's connection too.
    (*ab)->close();
    EXPECT_TRUE(co_await eventually(
        [&] { return b.inbound[0]->state() == QuicConnection::State::Closed; }));
  });
}

struct RefusalCase {
  std::string name;
  std::string client_alpn;
  std::string server_alpn;
  bool expect_stranger;  // the dialer expects some other peer's id
  Errc dial_error;
};

class QuicRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(QuicRefusal, DialFailsAndNeitherSideKeepsTheConnection) {
  const RefusalCase& param = GetParam();
  asio::io_context io;
  QuicConfig client_config;
  client_config.alpn = param.client_alpn;
  QuicConfig server_config;
  server_config.alpn = param.server_alpn;
  Node client(io, client_config);
  Node server(io, server_config);
  const Keypair stranger = make_keypair();
  run(io, [&]() -> Task<void> {
    const std::optional<PeerId> expected =
        param.expect_stranger ? stranger.peer_id() : server.host.peer_id();
    const auto address = server.endpoint->local_endpoint();
    const auto until = soon();
    auto dialed = co_await client.endpoint->connect(address, expected, until);
    EXPECT_FALSE(dialed);
    if (dialed) co_return;
    EXPECT_EQ(dialed.error().code(), param.dial_error) << dialed.error();
    EXPECT_TRUE(co_await eventually([&] {
      return server.endpoint->connection_count() == 0 && client.endpoint->connection_count() == 0;
    }));
    EXPECT_TRUE(server.inbound.empty());
  });
}

INSTANTIATE_TEST_SUITE_P(Quic, QuicRefusal,
                         ::testing::Values(RefusalCase{"WrongExpectedPeer", "libp2p", "libp2p",
                                                       true, Errc::Authentication},
                                           RefusalCase{"ServerSpeaksAnotherProtocol", "libp2p",
                                                       "h3", false, Errc::Unsupported},
                                           RefusalCase{"ClientSpeaksAnotherProtocol", "h3",
                                                       "libp2p", false, Errc::Unsupported}),
                         [](const auto& info) { return info.param.name; });

core::Bytes random_bytes(std::size_t n) {
  core::Bytes out(n);
  (void)gnutls_rnd(GNUTLS_RND_NONCE, out.data(), out.size());
  return out;
}

// A long header: first byte, version, the two connection ids, then (for an
// Initial) an empty token and the length of the rest, then noise where the
// protected packet number and payload belong.
core::Bytes long_header(std::uint8_t first, std::uint32_t version, std::size_t total) {
  core::Bytes out{first, static_cast<std::uint8_t>(version >> 24),
                  static_cast<std::uint8_t>(version >> 16), static_cast<std::uint8_t>(version >> 8),
                  static_cast<std::uint8_t>(version)};
  out.push_back(8);
  const auto dcid = random_bytes(8);
  out.insert(out.end(), dcid.begin(), dcid.end());
  out.push_back(8);
  const auto scid = random_bytes(8);
  out.insert(out.end(), scid.begin(), scid.end());
  if ((first & 0x30) == 0) {
    out.push_back(0);  // token length
    const std::size_t rest = total - out.size() - 2;
    out.push_back(static_cast<std::uint8_t>(0x40 | (rest >> 8)));  // two-byte varint
    out.push_back(static_cast<std::uint8_t>(rest));
  }
  const auto rest = random_bytes(total - out.size());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

constexpr std::size_t kForgedInitials = 200;

// Datagrams nobody honest sends: noise, first packets whose protection does
// not open, packets for connections that do not exist, other versions.
// `initial` marks the forged first packets of version 1, which get as far as
// the endpoint's admission.
struct Garbage {
  core::Bytes datagram;
  bool initial = false;
};

std::vector<Garbage> garbage() {
  std::vector<Garbage> out;
  for (std::size_t i = 0; i < 100; ++i) {
    out.push_back({random_bytes(1 + i * 13), false});
    out.push_back({long_header(0xc0, 1, 1200), true});
    out.push_back({long_header(0xc3, 1, 1350), true});
    out.push_back({long_header(0xe0, 1, 1200), false});  // Handshake type
    out.push_back({long_header(0xc0, 0x1a2a3a4a, 1200), false});
    core::Bytes short_packet = random_bytes(60);
    short_packet[0] = 0x40;
    out.push_back({std::move(short_packet), false});
  }
  out.push_back({core::Bytes{}, false});
  out.push_back({core::Bytes{0xc0}, false});
  return out;
}

TEST(QuicHandshake, GarbageDatagramsLeaveNothingBehindAndServiceGoesOn) {
  asio::io_context io;
  QuicConfig config;
  config.max_connections = 4;
  Node server(io, config);
  Node client(io);
  const auto flood = garbage();
  run(io, [&]() -> Task<void> {
    const auto address = server.endpoint->local_endpoint();
    udp::socket raw(co_await asio::this_coro::executor, udp::v4());
    // Each forged first packet is waited for until the endpoint has
    // admitted it, so none is lost to a full socket buffer however slow the
    // build, and the count below is exact.
    std::size_t initials = 0;
    for (const auto& entry : flood) {
      boost::system::error_code ec;
      raw.send_to(asio::buffer(entry.datagram), address, 0, ec);
      EXPECT_FALSE(ec) << ec.message();
      if (!entry.initial) continue;
      ++initials;
      const bool admitted = co_await eventually([&] { return server.admitted == initials; });
      EXPECT_TRUE(admitted) << "forged first packet " << initials;
      if (!admitted) co_return;
    }
    EXPECT_EQ(initials, kForgedInitials);
    const std::optional<PeerId> expected = server.host.peer_id();
    const auto until = soon();
    auto dialed = co_await client.endpoint->connect(address, expected, until);
    EXPECT_TRUE(dialed) << dialed.error();
    // The forged first packets did reach the point of opening connections;
    // none of them survived it.
    EXPECT_EQ(server.admitted, kForgedInitials + 1);
    EXPECT_TRUE(co_await eventually([&] { return server.inbound.size() == 1; }));
    EXPECT_EQ(server.endpoint->connection_count(), 1u);
  });
}

// Renames the QUIC transport parameters extension of the ClientHello that
// frames carry (one CRYPTO frame, as a client's first packet has it): TLS
// still reads the hello, but the parameters are gone. False when frames
// hold no such hello.
bool drop_transport_parameters(core::Bytes& frames) {
  std::size_t at = 0;
  auto skip_varint = [&] {
    if (at < frames.size()) at += std::size_t{1} << (frames[at] >> 6);
  };
  auto u16 = [&](std::size_t pos) {
    return pos + 1 < frames.size() ? std::size_t{frames[pos]} << 8 | frames[pos + 1] : 0;
  };
  if (frames.empty() || frames[0] != 0x06) return false;  // CRYPTO
  at = 1;
  skip_varint();                                                // offset
  skip_varint();                                                // length
  if (at >= frames.size() || frames[at] != 0x01) return false;  // ClientHello
  at += 4 + 2 + 32;                                             // header, version, random
  if (at >= frames.size()) return false;
  at += 1 + frames[at];  // session id
  at += 2 + u16(at);     // cipher suites
  if (at >= frames.size()) return false;
  at += 1 + frames[at];  // compression methods
  const std::size_t end = at + 2 + u16(at);
  at += 2;
  while (at + 4 <= end && end <= frames.size()) {
    if (u16(at) == 0x0039) {
      frames[at] = 0x23;  // an extension nobody knows
      return true;
    }
    at += 4 + u16(at + 2);
  }
  return false;
}

// A ClientHello without the QUIC transport parameters is refused, and only
// that connection goes; ngtcp2 0.12 on its own would abort the process on
// writing its answer. The same hello with them is answered as usual.
TEST(QuicHandshake, ClientHelloWithoutTransportParametersIsRefused) {
  asio::io_context io;
  QuicConfig config;
  // The hello with parameters must still be handshaking at the end.
  config.handshake_timeout = std::chrono::seconds(60);
  Node server(io, config);
  Node client(io);
  run(io, [&]() -> Task<void> {
    auto executor = co_await asio::this_coro::executor;
    const auto server_address = server.endpoint->local_endpoint();
    // A real client's first packet, caught on its way.
    udp::socket catcher(executor, kLoopback);
    catcher.non_blocking(true);
    const auto catcher_address = catcher.local_endpoint();
    asio::co_spawn(
        executor,
        [&client, catcher_address]() -> Task<void> {
          const auto shortly = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
          auto dialed = co_await client.endpoint->connect(catcher_address, std::nullopt, shortly);
          EXPECT_FALSE(dialed);
        },
        asio::detached);
    std::array<std::uint8_t, 2048> buffer{};
    std::size_t got = 0;
    const std::function<bool()> caught = [&] {
      boost::system::error_code ec;
      udp::endpoint from;
      got = catcher.receive_from(asio::buffer(buffer), from, 0, ec);
      return !ec && got > 0;
    };
    EXPECT_TRUE(co_await eventually(caught));
    auto hello = fuzz::open_initial(core::ByteView(buffer.data(), got));
    EXPECT_TRUE(hello.has_value());
    if (!hello) co_return;

    // Each from its own socket, to its own connection id.
    udp::socket intact_peer(executor, kLoopback);
    udp::socket stripped_peer(executor, kLoopback);
    intact_peer.non_blocking(true);
    stripped_peer.non_blocking(true);
    fuzz::InitialFields intact = *hello;
    intact.pad_to = 1200;
    fuzz::InitialFields stripped = intact;
    stripped.dcid[0] ^= 0xff;
    EXPECT_TRUE(drop_transport_parameters(stripped.frames));
    const auto intact_packet = fuzz::seal_initial(intact);
    const auto stripped_packet = fuzz::seal_initial(stripped);
    EXPECT_TRUE(intact_packet && stripped_packet);
    if (!intact_packet || !stripped_packet) co_return;
    auto answered = [&buffer](udp::socket& socket) {
      return std::function<bool()>([&buffer, &socket] {
        boost::system::error_code ec;
        udp::endpoint from;
        return socket.receive_from(asio::buffer(buffer), from, 0, ec) > 0 && !ec;
      });
    };

    boost::system::error_code ec;
    intact_peer.send_to(asio::buffer(*intact_packet), server_address, 0, ec);
    EXPECT_FALSE(ec) << ec.message();
    const auto intact_answered = answered(intact_peer);
    EXPECT_TRUE(co_await eventually(intact_answered));
    EXPECT_TRUE(server.failures.empty());

    stripped_peer.send_to(asio::buffer(*stripped_packet), server_address, 0, ec);
    EXPECT_FALSE(ec) << ec.message();
    const auto stripped_answered = answered(stripped_peer);  // its close
    EXPECT_TRUE(co_await eventually(stripped_answered));
    const std::function<bool()> refused = [&] { return server.failures.size() == 1; };
    EXPECT_TRUE(co_await eventually(refused));
    if (server.failures.size() == 1) {
      EXPECT_EQ(server.failures[0].code(), Errc::Protocol) << server.failures[0];
    }
    EXPECT_EQ(server.admitted, 2u);
    const std::function<bool()> one_left = [&] { return server.endpoint->connection_count() == 1; };
    EXPECT_TRUE(co_await eventually(one_left));
  });
}

TEST(QuicHandshake, InboundConnectionsAreBounded) {
  asio::io_context io;
  QuicConfig config;
  config.max_connections = 2;
  Node server(io, config);
  std::vector<std::unique_ptr<Node>> clients;
  for (int i = 0; i < 3; ++i)
    clients.push_back(std::make_unique<Node>(io));
  run(io, [&]() -> Task<void> {
    const auto address = server.endpoint->local_endpoint();
    const std::optional<PeerId> expected = server.host.peer_id();
    for (int i = 0; i < 2; ++i) {
      const auto until = soon();
      auto dialed = co_await clients[i]->endpoint->connect(address, expected, until);
      EXPECT_TRUE(dialed) << dialed.error();
    }
    // The third gets no answer at all; it gives up at its deadline.
    const auto shortly = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    auto third = co_await clients[2]->endpoint->connect(address, expected, shortly);
    EXPECT_FALSE(third);
    if (!third) {
      EXPECT_EQ(third.error().code(), Errc::Timeout);
    }
    EXPECT_EQ(server.endpoint->connection_count(), 2u);
    EXPECT_EQ(server.inbound.size(), 2u);
  });
}

// Forwards datagrams between one client and a server on loopback, and can
// lose whatever the server sends for a while.
struct LossyRelay {
  explicit LossyRelay(asio::io_context& io, udp::endpoint server_address)
      : front(io, kLoopback), back(io, kLoopback), server(server_address) {}

  Task<void> client_to_server() {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      udp::endpoint from;
      auto got = co_await front.async_receive_from(asio::buffer(buffer), from,
                                                   asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(got)) co_return;
      client = from;
      boost::system::error_code ec;
      back.send_to(asio::buffer(buffer.data(), std::get<1>(got)), server, 0, ec);
    }
  }

  Task<void> server_to_client() {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      udp::endpoint from;
      auto got = co_await back.async_receive_from(asio::buffer(buffer), from,
                                                  asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(got)) co_return;
      if (losing) {
        ++lost;
        continue;
      }
      boost::system::error_code ec;
      front.send_to(asio::buffer(buffer.data(), std::get<1>(got)), client, 0, ec);
    }
  }

  udp::socket front;
  udp::socket back;
  udp::endpoint server;
  udp::endpoint client;
  bool losing = false;
  int lost = 0;
};

TEST(QuicHandshake, ALostCloseIsRepeatedWhenThePeerSpeaksAgain) {
  asio::io_context io;
  Node client(io);
  Node server(io);
  LossyRelay relay(io, server.endpoint->local_endpoint());
  asio::co_spawn(io, relay.client_to_server(), asio::detached);
  asio::co_spawn(io, relay.server_to_client(), asio::detached);
  run(io, [&]() -> Task<void> {
    const std::optional<PeerId> expected = server.host.peer_id();
    const auto until = soon();
    auto dialed = co_await client.endpoint->connect(relay.front.local_endpoint(), expected, until);
    EXPECT_TRUE(dialed) << dialed.error();
    if (!dialed) co_return;
    EXPECT_TRUE(co_await eventually([&] { return server.inbound.size() == 1; }));
    if (server.inbound.size() != 1) co_return;
    auto connection = *dialed;
    // The server's close, and anything else it had in flight, is lost.
    relay.losing = true;
    server.inbound[0]->close();
    EXPECT_TRUE(co_await eventually([&] { return relay.lost >= 1; }));
    relay.losing = false;
    EXPECT_EQ(connection->state(), QuicConnection::State::Established);
    // The client, unaware, writes; the server answers with its close again.
    const auto until_stream = soon();
    auto stream = co_await connection->open_stream(until_stream);
    EXPECT_TRUE(stream) << stream.error();
    if (!stream) co_return;
    const core::Bytes hello = {1, 2, 3};
    auto written = co_await (*stream)->write(hello);
    (void)written;
    EXPECT_TRUE(
        co_await eventually([&] { return connection->state() == QuicConnection::State::Closed; }));
    if (connection->error()) {
      EXPECT_EQ(connection->error()->code(), Errc::Closed) << *connection->error();
    }
  });
}

}  // namespace
}  // namespace tavoku::p2p::quic
