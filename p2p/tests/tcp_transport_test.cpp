#include "tavoku/p2p/transport/tcp_transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "coro_test.hpp"
#include "tavoku/p2p/protocols/ping.hpp"
#include "tavoku/p2p/swarm/swarm.hpp"

namespace tavoku::p2p {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::just;
using testing::run;

// A bare host answering pings, with TCP with or without port reuse.
struct Peer {
  Peer(asio::io_context& io, bool port_reuse, SwarmConfig config = {}) {
    swarm = Swarm::create(io.get_executor(),
                          Keypair(std::make_shared<core::Identity>(core::Identity::generate())),
                          config);
    swarm->add_transport(std::make_shared<TcpTransport>(
        swarm->upgrader(), swarm->config().upgrade_timeout, port_reuse));
    ping = std::make_shared<ping::Behaviour>();
    swarm->add_behaviour(ping);
    asio::co_spawn(io, pump(), asio::detached);
  }

  // Keeps the swarm's queue drained and remembers what connected.
  Task<void> pump() {
    auto s = swarm;
    for (;;) {
      while (auto e = s->poll_event()) {
        if (auto* c = std::get_if<ConnectionEstablished>(&*e)) established.push_back(*c);
      }
      co_await s->wait_for_events();
    }
  }

  Multiaddr listen() {
    auto addrs = swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    EXPECT_TRUE(addrs);
    return addrs->front();
  }

  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<ping::Behaviour> ping;
  std::vector<ConnectionEstablished> established;
};

std::uint16_t port_of(const Multiaddr& address) {
  auto endpoint = to_tcp_endpoint(address);
  return endpoint ? endpoint->port() : 0;
}

TEST(TcpPortReuse, DialsLeaveFromTheListenPortAndFallBackWhenItIsTaken) {
  struct Case {
    bool port_reuse;
    bool first_from_listen_port;
  };
  const Case cases[] = {{true, true}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port_reuse ? "port reuse" : "no port reuse");
    asio::io_context io;
    Peer a(io, c.port_reuse);
    Peer b(io, c.port_reuse);
    run(io, [&]() -> Task<void> {
      const Multiaddr a_listens = a.listen();
      const Multiaddr b_address = b.listen().with_peer_id(b.swarm->local_peer_id());
      auto first = co_await a.swarm->dial(std::nullopt, just(b_address));
      if (!first) co_return ADD_FAILURE() << first.error();
      EXPECT_TRUE(co_await eventually([&] { return b.established.size() == 1; }));
      // What b observes of a is a's listen address exactly when ports are reused.
      EXPECT_EQ(b.established.at(0).remote_address == a_listens, c.first_from_listen_port)
          << b.established.at(0).remote_address.to_string();
      EXPECT_EQ((*first)->local_address() == a_listens, c.first_from_listen_port);

      // The same two endpoints cannot carry a second connection: it leaves
      // from another port and works all the same.
      auto second = co_await a.swarm->dial(std::nullopt, just(b_address));
      if (!second) co_return ADD_FAILURE() << second.error();
      EXPECT_TRUE(co_await eventually([&] { return b.established.size() == 2; }));
      EXPECT_NE(port_of(b.established.at(1).remote_address), port_of(a_listens));
      auto rtt = co_await a.ping->ping(*second);
      EXPECT_TRUE(rtt) << rtt.error();
      rtt = co_await a.ping->ping(*first);
      EXPECT_TRUE(rtt) << rtt.error();
    });
  }
}

TEST(TcpPortReuse, ResponderDialDoesNotFallBackToAnotherPort) {
  asio::io_context io;
  Peer a(io, true);
  Peer b(io, true);
  run(io, [&]() -> Task<void> {
    a.listen();
    const Multiaddr b_address = b.listen().with_peer_id(b.swarm->local_peer_id());
    auto first = co_await a.swarm->dial(std::nullopt, just(b_address));
    if (!first) co_return ADD_FAILURE() << first.error();
    // From another port, b's listener would answer as responder as well.
    auto responder = co_await a.swarm->dial(std::nullopt, just(b_address), Role::Responder);
    EXPECT_FALSE(responder);
    EXPECT_EQ(a.swarm->connections(b.swarm->local_peer_id()).size(), 1u);
  });
}

// Both dial at once from their listen ports with opposite roles, as hole
// punching does. Whichever way the two SYNs meet (one reaches the other's
// listener, or a simultaneous open gives one socket each), both end up with
// a connection that carries streams. Rounds repeat the race.
TEST(TcpPortReuse, SimultaneousDialsWithOppositeRolesLeaveAWorkingConnection) {
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    asio::io_context io;
    SwarmConfig quick;
    quick.upgrade_timeout = std::chrono::milliseconds(1500);
    Peer a(io, true, quick);
    Peer b(io, true, quick);
    run(io, [&]() -> Task<void> {
      const Multiaddr a_address = a.listen().with_peer_id(a.swarm->local_peer_id());
      const Multiaddr b_address = b.listen().with_peer_id(b.swarm->local_peer_id());
      int finished = 0;
      auto dial = [&](Peer& from, const Multiaddr& to, Role role) {
        asio::co_spawn(
            io,
            [&, role]() -> Task<void> {
              co_await from.swarm->dial(std::nullopt, just(to), role);
              ++finished;
            },
            asio::detached);
      };
      // Which SYN leaves first alternates.
      if (round % 2 == 0) {
        dial(a, b_address, Role::Initiator);
        dial(b, a_address, Role::Responder);
      } else {
        dial(b, a_address, Role::Responder);
        dial(a, b_address, Role::Initiator);
      }
      // A dial may end before the other side has taken the connection in.
      EXPECT_TRUE(co_await eventually([&] {
        return finished == 2 && a.swarm->is_connected(b.swarm->local_peer_id()) &&
               b.swarm->is_connected(a.swarm->local_peer_id());
      }));
      const auto from_a = a.swarm->connections(b.swarm->local_peer_id());
      const auto from_b = b.swarm->connections(a.swarm->local_peer_id());
      for (const auto& connection : from_a) {
        auto rtt = co_await a.ping->ping(connection);
        EXPECT_TRUE(rtt) << rtt.error();
      }
      for (const auto& connection : from_b) {
        auto rtt = co_await b.ping->ping(connection);
        EXPECT_TRUE(rtt) << rtt.error();
      }
    });
  }
}

}  // namespace
}  // namespace tavoku::p2p
