/*
 * Exercises the QUIC transport on loopback, first through whole swarms that dial, ping and
 * identify each other, then through its address checks and endpoint conversions alone. The hosts
 * of a test share one io_context with the test coroutine. Each host's pump moves swarm and
 * identify events into plain vectors, which the assertions read. Since a pump runs on its own, a
 * test waits with eventually before it looks at an event the other side has to report. A host must
 * listen before anyone can dial it, because its port is chosen at that moment.
 */
#include "tavoku/p2p/transport/quic/quic_transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <variant>
#include <vector>

#include "coro_test.hpp"
#include "tavoku/core/identity.hpp"
#include "tavoku/p2p/protocols/identify.hpp"
#include "tavoku/p2p/protocols/ping.hpp"
#include "tavoku/p2p/swarm/swarm.hpp"

namespace tavoku::p2p::quic {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::just;
using testing::run;

// A host speaking QUIC only, answering pings and identify, recording what
// its swarm and identify report.
struct Host {
  explicit Host(asio::io_context& io) {
    swarm = Swarm::create(io.get_executor(),
                          Keypair(std::make_shared<core::Identity>(core::Identity::generate())));
    swarm->add_transport(std::make_shared<QuicTransport>(swarm->executor(), swarm->keypair()));
    identify = std::make_shared<identify::Behaviour>(identify::Config{});
    ping = std::make_shared<ping::Behaviour>();
    swarm->add_behaviour(identify);
    swarm->add_behaviour(ping);
    asio::co_spawn(io, pump(), asio::detached);
  }

  // Takes one event per turn, the swarm's before identify's, and sleeps only after both queues
  // came up empty, so nothing queued is left behind while it waits.
  Task<void> pump() {
    // The copies keep both objects alive in the coroutine frame. The vectors are still reached
    // through this, so the io_context must not run after the Host is destroyed.
    auto s = swarm;
    auto id = identify;
    for (;;) {
      if (auto e = s->poll_event()) {
        if (auto* c = std::get_if<ConnectionEstablished>(&*e)) established.push_back(*c);
      } else if (auto i = id->poll_event()) {
        if (auto* r = std::get_if<identify::Received>(&*i)) identified.push_back(*r);
      } else {
        co_await s->wait_for_events();
      }
    }
  }

  // Port 0 lets the system pick a free port, so hosts never collide. The peer id is appended so
  // that a dialer knows whom to expect there.
  Multiaddr listen() {
    auto addrs = swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    EXPECT_TRUE(addrs) << addrs.error();
    return addrs->front().with_peer_id(swarm->local_peer_id());
  }

  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<identify::Behaviour> identify;
  std::shared_ptr<ping::Behaviour> ping;
  std::vector<ConnectionEstablished> established;
  std::vector<identify::Received> identified;
};

TEST(QuicTransport, TwoSwarmsConnectPingAndIdentifyEachOther) {
  asio::io_context io;
  Host a(io);
  Host b(io);
  run(io, [&]() -> Task<void> {
    const Multiaddr a_address = a.listen();
    const Multiaddr b_listens = b.listen().without_peer_id();
    EXPECT_EQ(a_address.to_string().find("/udp/"), std::string("/ip4/127.0.0.1").size());
    auto connection = co_await b.swarm->dial(std::nullopt, just(a_address));
    EXPECT_TRUE(connection) << connection.error();
    // ASSERT macros contain a plain return, which a coroutine does not allow. The explicit
    // co_return keeps a failed dial from being dereferenced.
    if (!connection) co_return;
    EXPECT_EQ((*connection)->peer(), a.swarm->local_peer_id());
    // b dials from its listening endpoint: a sees b at b's listen address.
    EXPECT_EQ((*connection)->local_address(), b_listens);
    // The dial finishing at b does not mean that a's pump has already recorded its side.
    EXPECT_TRUE(co_await eventually([&] { return a.established.size() == 1; }));
    if (a.established.size() != 1) co_return;
    EXPECT_EQ(a.established[0].peer, b.swarm->local_peer_id());
    EXPECT_EQ(a.established[0].remote_address, b_listens);

    auto rtt = co_await b.ping->ping(*connection);
    EXPECT_TRUE(rtt) << rtt.error();
    EXPECT_TRUE(
        co_await eventually([&] { return !a.identified.empty() && !b.identified.empty(); }));
    if (a.identified.empty() || b.identified.empty()) co_return;
    EXPECT_EQ(b.identified[0].peer, a.swarm->local_peer_id());
    EXPECT_EQ(b.identified[0].info.listen_addrs, just(a_address.without_peer_id()));
    EXPECT_EQ(b.identified[0].info.observed_addr, std::optional(b_listens));
    EXPECT_EQ(a.identified[0].peer, b.swarm->local_peer_id());

    // And the other way, over a connection of a's own.
    const auto& a_connections = a.swarm->connections(b.swarm->local_peer_id());
    EXPECT_EQ(a_connections.size(), 1u);
    if (a_connections.empty()) co_return;
    auto back = co_await a.ping->ping(a_connections.front());
    EXPECT_TRUE(back) << back.error();
  });
}

TEST(QuicTransport, DialingSomeoneElseAtTheAddressFails) {
  asio::io_context io;
  Host a(io);
  Host b(io);
  // A valid key that no host here holds.
  const Keypair stranger(std::make_shared<core::Identity>(core::Identity::generate()));
  run(io, [&]() -> Task<void> {
    // The IP and port are a's own and only the expected identity is wrong, so the dial has to fail
    // on the peer id, not on reachability.
    const Multiaddr wrong = a.listen().without_peer_id().with_peer_id(stranger.peer_id());
    auto connection = co_await b.swarm->dial(std::nullopt, just(wrong));
    EXPECT_FALSE(connection);
    EXPECT_TRUE(a.established.empty());
    EXPECT_TRUE(b.swarm->connections(a.swarm->local_peer_id()).empty());
  });
}

struct AddressCase {
  std::string address;
  bool dial;
  bool listen;
};

TEST(QuicTransport, TakesQuicV1AddressesOnly) {
  asio::io_context io;
  QuicTransport transport(io.get_executor(),
                          Keypair(std::make_shared<core::Identity>(core::Identity::generate())));
  const std::string id = "/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
  // A trailing peer id names whom to reach, so it suits a dial but not a listen. A DNS name is
  // refused for both, even with the right UDP and QUIC parts.
  const AddressCase cases[] = {
      {"/ip4/127.0.0.1/udp/4001/quic-v1", true, true},
      {"/ip6/::1/udp/4001/quic-v1", true, true},
      {"/ip4/127.0.0.1/udp/4001/quic-v1" + id, true, false},
      {"/ip4/127.0.0.1/udp/4001", false, false},
      {"/ip4/127.0.0.1/tcp/4001", false, false},
      {"/dns4/example.com/udp/4001/quic-v1", false, false},
  };
  for (const auto& c : cases) {
    auto address = Multiaddr::parse(c.address);
    // The refused addresses must parse too, so that a false below is the transport's answer and
    // not the parser's.
    ASSERT_TRUE(address) << c.address;
    EXPECT_EQ(transport.can_dial(*address), c.dial) << c.address;
    EXPECT_EQ(transport.can_listen(*address), c.listen) << c.address;
  }
  const udp::endpoint endpoint(asio::ip::make_address("::1"), 4001);
  EXPECT_EQ(from_quic_endpoint(endpoint).to_string(), "/ip6/::1/udp/4001/quic-v1");
  EXPECT_EQ(to_quic_endpoint(from_quic_endpoint(endpoint)), endpoint);
}

}  // namespace
}  // namespace tavoku::p2p::quic
