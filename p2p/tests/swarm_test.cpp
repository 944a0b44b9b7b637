/*
 * Runs complete hosts against each other over loopback, all on one io_context per test or table
 * case, and checks what the swarm reports as they dial, identify, exchange requests and go idle. A
 * coroutine in each host drains the event queues into one vector; test bodies run as coroutines
 * beside it, wait for a condition with eventually, then query that vector by event type. Hosts
 * have to be built before the body runs, and the vector keeps growing whenever the body suspends.
 * The listener bookkeeping test works differently: it polls a bare swarm directly and plays the
 * listeners by hand.
 */
#include "tavoku/p2p/swarm/swarm.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "coro_test.hpp"
#include "tavoku/core/random.hpp"
#include "tavoku/p2p/protocols/identify.hpp"
#include "tavoku/p2p/protocols/ping.hpp"
#include "tavoku/p2p/protocols/request_response.hpp"
#include "tavoku/p2p/transport/quic/quic_transport.hpp"

namespace tavoku::p2p {
namespace {

namespace asio = boost::asio;
using core::Bytes;

constexpr std::string_view kTestVersion = "/test/id/1.0.0";

// Returned by value so that a test can lower a limit for one host and leave the other at 2 MiB, as
// the oversized request test does.
request_response::Config request_config() {
  request_response::Config c;
  c.protocol = "/test/rr/1.0.0";
  c.max_request_bytes = 2 * 1024 * 1024;
  return c;
}

// Tells whether T is an alternative of a variant. std::get_if does not compile for a type the
// variant lacks, so all() asks this first.
template <class T, class V>
struct Holds : std::false_type {};
// Folds over the alternatives: true as soon as one of them is exactly T. Holds<ConnectionClosed,
// SwarmEvent> is true, while Holds<ConnectionClosed, identify::Event> is false.
template <class T, class... Ts>
struct Holds<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

// Everything any queue of the host reported, in the order it was taken.
using HostEvent = std::variant<SwarmEvent, identify::Event, request_response::Event>;

// One host with the protocols a node composes, recording every event and
// acknowledging every request with the empty response.
struct Host {
  // The swarm comes first because both transports are made from a reference to it. The pump is
  // spawned last, once the pointers it copies are set; it makes no progress until the io_context
  // runs. It also writes to this object through a plain this, so the io_context must not run after
  // the Host is gone.
  Host(asio::io_context& io, SwarmConfig config = {},
       request_response::Config rr = request_config()) {
    swarm = Swarm::create(io.get_executor(),
                          Keypair(std::make_shared<core::Identity>(core::Identity::generate())),
                          config);
    tcp = make_tcp_transport(*swarm);
    quic = make_quic_transport(*swarm);
    swarm->add_transport(tcp);
    swarm->add_transport(quic);
    identify::Config id;
    id.protocol_version = std::string(kTestVersion);
    identify = std::make_shared<identify::Behaviour>(id);
    ping = std::make_shared<ping::Behaviour>();
    requests = std::make_shared<request_response::Behaviour>(std::move(rr));
    swarm->add_behaviour(identify);
    swarm->add_behaviour(ping);
    swarm->add_behaviour(requests);
    asio::co_spawn(io, pump(), asio::detached);
  }

  // Moves one event per pass and then starts again at the swarm's queue, so waiting swarm events
  // are recorded ahead of waiting identify or request events. The order in the vector is therefore
  // the order of taking, not strictly the order of happening across queues. The local shared_ptr
  // copies keep the three objects alive for as long as this coroutine exists.
  Task<void> pump() {
    auto s = swarm;
    auto id = identify;
    auto rr = requests;
    for (;;) {
      if (auto e = s->poll_event()) {
        events.push_back(std::move(*e));
      } else if (auto i = id->poll_event()) {
        events.push_back(std::move(*i));
      } else if (auto r = rr->poll_event()) {
        // Answer before the push below: request points into *r, which is moved from there. The
        // dialing side's request() completes with this empty response.
        if (auto* request = std::get_if<request_response::InboundRequest>(&*r)) {
          request->channel.respond({});
        }
        events.push_back(std::move(*r));
      } else {
        // Reached only when all three queues were empty. The pump relies on this single wait to
        // wake it for behaviour events as well as for the swarm's own.
        co_await s->wait_for_events();
      }
    }
  }

  // Port 0 lets the system pick a free port, so hosts never collide. The returned address carries
  // the port really bound plus this host's peer id, which is enough to dial it with no separate
  // expected peer.
  Multiaddr listen(const char* where = "/ip4/127.0.0.1/tcp/0") {
    auto addrs = swarm->listen(*Multiaddr::parse(where));
    EXPECT_TRUE(addrs);
    return addrs->front().with_peer_id(swarm->local_peer_id());
  }

  // Collects pointers into events, in recorded order. The pump may append and reallocate the
  // vector while a test is suspended, so use the result before the next co_await and call again
  // afterwards.
  template <class T>
  std::vector<const T*> all() const {
    std::vector<const T*> out;
    for (const auto& e : events) {
      std::visit(
          [&](const auto& inner) {
            // Has to be if constexpr: for a queue type without T the get_if must not even be
            // instantiated.
            if constexpr (Holds<T, std::decay_t<decltype(inner)>>::value) {
              if (const auto* v = std::get_if<T>(&inner)) out.push_back(v);
            }
          },
          e);
    }
    return out;
  }

  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<Transport> tcp;
  std::shared_ptr<Transport> quic;
  std::shared_ptr<identify::Behaviour> identify;
  std::shared_ptr<ping::Behaviour> ping;
  std::shared_ptr<request_response::Behaviour> requests;
  // Never cleared, so the counts that tests compare cover the host's whole life.
  std::vector<HostEvent> events;
};

using testing::eventually;
using testing::just;
using testing::run;

// g++ 12 miscompiles braced lists inside coroutines; these build them outside.
Bytes bytes_123() {
  return {1, 2, 3};
}
// Compared as a vector, so order counts too; this is also the order in which Host adds its
// behaviours.
std::vector<std::string> expected_protocols() {
  return {"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0", "/test/rr/1.0.0"};
}

TEST(Swarm, TwoHostsIdentifyEachOtherAndExchangeRequestsBothWays) {
  asio::io_context io;
  Host a(io);
  Host b(io);
  run(io, [&]() -> Task<void> {
    const Multiaddr address = a.listen();
    // With nullopt as the expected peer, the peer id at the end of the address says who must
    // answer.
    auto connection = co_await b.swarm->dial(std::nullopt, just(address));
    EXPECT_TRUE(connection) << connection.error();
    // gtest's ASSERT macros contain a plain return, which a coroutine does not allow, so the test
    // bodies that are coroutines check and co_return by hand.
    if (!connection) co_return;
    EXPECT_EQ((*connection)->peer(), a.swarm->local_peer_id());
    EXPECT_TRUE(co_await eventually([&] {
      return !b.all<identify::Received>().empty() && !a.all<identify::Received>().empty();
    }));
    // A reference into b's events; it stays valid here because nothing suspends before its last
    // use.
    const auto& info = b.all<identify::Received>().front()->info;
    EXPECT_EQ(info.protocol_version, kTestVersion);
    EXPECT_EQ(info.protocols, expected_protocols());
    EXPECT_EQ(info.listen_addrs, just(address.without_peer_id()));
    // Each side tells the other the address it sees it at.
    EXPECT_EQ(info.observed_addr, std::optional((*connection)->local_address()));
    EXPECT_EQ(a.all<identify::Received>().front()->info.observed_addr,
              std::optional(address.without_peer_id()));

    // Every byte value, both ways over the one connection.
    Bytes payload(300);
    // The cast wraps at 256: the 300 bytes run 0 to 255 and then 0 to 43, so each byte value
    // occurs at least once.
    for (std::size_t i = 0; i < payload.size(); ++i)
      payload[i] = static_cast<std::uint8_t>(i);
    // Awaiting the response means this request has been recorded at a before the next one is sent,
    // which fixes the indexes 0 and 1 checked below.
    auto ack = co_await b.requests->request(*connection, payload);
    EXPECT_TRUE(ack && ack->empty());
    // Addressed by peer id instead of by connection, and with an empty body, which must still
    // arrive as a request.
    EXPECT_TRUE(b.requests->send_request(a.swarm->local_peer_id(), Bytes()).has_value());
    const auto back = a.requests->send_request(b.swarm->local_peer_id(), bytes_123());
    EXPECT_TRUE(back.has_value());
    EXPECT_TRUE(co_await eventually([&] {
      return a.all<request_response::InboundRequest>().size() == 2 &&
             b.all<request_response::InboundRequest>().size() == 1 &&
             a.all<request_response::OutboundResponse>().size() == 1;
    }));
    EXPECT_EQ(a.all<request_response::InboundRequest>()[0]->data, payload);
    EXPECT_TRUE(a.all<request_response::InboundRequest>()[1]->data.empty());
    EXPECT_EQ(b.all<request_response::InboundRequest>()[0]->data, bytes_123());
    // send_request returns an id at once and the answer arrives later as an event; the id is what
    // ties the two together.
    EXPECT_EQ(a.all<request_response::OutboundResponse>()[0]->request_id, *back);

    auto rtt = co_await b.ping->ping(*connection);
    EXPECT_TRUE(rtt);
    EXPECT_EQ(a.swarm->connected_peers().size(), 1u);
    EXPECT_TRUE(a.swarm->is_connected(b.swarm->local_peer_id()));
    EXPECT_EQ(a.all<ConnectionEstablished>().size(), 1u);
  });
}

TEST(Swarm, RefusesAnOversizedRequestAndKeepsTheConnection) {
  asio::io_context io;
  auto small = request_config();
  small.max_request_bytes = 1000;
  // The low limit is given to a alone. Since b keeps the 2 MiB limit, the refusal has to come from
  // the receiving side.
  Host a(io, {}, small);
  Host b(io);
  run(io, [&]() -> Task<void> {
    auto connection = co_await b.swarm->dial(std::nullopt, just(a.listen()));
    if (!connection) co_return ADD_FAILURE();
    // 600 bytes of 0xff take 1203 encoded bytes; 900 of zero take 903.
    auto refused = co_await b.requests->request(*connection, Bytes(600, 0xff));
    EXPECT_FALSE(refused);
    auto accepted = co_await b.requests->request(*connection, Bytes(900, 0));
    EXPECT_TRUE(accepted) << accepted.error();
    EXPECT_FALSE((*connection)->is_closed());
    EXPECT_EQ(a.all<request_response::InboundRequest>().size(), 1u);
    EXPECT_EQ(a.all<request_response::InboundFailure>().size(), 1u);
    EXPECT_EQ(a.all<request_response::InboundFailure>()[0]->error.code(), Errc::TooLarge);
  });
}

TEST(Swarm, CarriesManyConcurrentRequestsOnOneConnection) {
  asio::io_context io;
  Host a(io);
  Host b(io);
  constexpr int kRequests = 250;  // more than the 100 streams allowed at once
  run(io, [&]() -> Task<void> {
    auto connection = co_await b.swarm->dial(std::nullopt, just(a.listen()));
    if (!connection) co_return ADD_FAILURE();
    int acked = 0;
    for (int i = 0; i < kRequests; ++i) {
      // i is captured by value because the loop variable changes and ends before the coroutines
      // finish. The rest are references into the enclosing coroutine, which stays alive by waiting
      // for all 250 below.
      asio::co_spawn(
          io,
          [&, i]() -> Task<void> {
            // Sizes run from 1024 to 1273 bytes, so no two requests have the same length.
            Bytes data(1024 + i);
            core::random_bytes(data);
            auto r = co_await b.requests->request(*connection, data);
            if (r && r->empty()) ++acked;
          },
          asio::detached);
    }
    EXPECT_TRUE(co_await eventually([&] { return acked == kRequests; }));
    EXPECT_EQ(a.all<ConnectionEstablished>().size(), 1u);
  });
}

TEST(Swarm, DialRefusesAPeerThatIsNotTheOneNamed) {
  asio::io_context io;
  Host a(io);
  Host b(io);
  Host c(io);
  run(io, [&]() -> Task<void> {
    // The address reaches a, but the id on it is c's: connecting works and the identity check must
    // fail.
    const Multiaddr wrong = a.listen().with_peer_id(c.swarm->local_peer_id());
    auto connection = co_await b.swarm->dial(std::nullopt, just(wrong));
    EXPECT_FALSE(connection);
    EXPECT_TRUE(co_await eventually([&] { return b.all<OutgoingConnectionError>().size() == 1; }));
    EXPECT_TRUE(b.all<ConnectionEstablished>().empty());
    // Names are refused before any connection is tried.
    auto named =
        co_await b.swarm->dial(std::nullopt, just(*Multiaddr::parse("/dns4/localhost/tcp/1")));
    EXPECT_FALSE(named);
  });
}

// An address whose handshake never finishes (a listener that accepts and
// stays silent, as a host behind a router that drops packets looks) does
// not hold up the peer's working address listed after it.
TEST(Swarm, DialTriesAddressesAtOnceSoASilentOneDoesNotHoldUpAWorkingOne) {
  asio::io_context io;
  SwarmConfig patient;
  // Long enough that giving up on the silent address cannot be what lets the dial succeed.
  patient.upgrade_timeout = std::chrono::hours(1);
  Host a(io);
  Host b(io, patient);
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<asio::ip::tcp::socket> held;
  silent.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket socket) {
    // Keeps the accepted socket open. If it were destroyed here, the connection would close and
    // the address would fail quickly instead of staying silent.
    if (!ec) held.push_back(std::move(socket));
  });
  run(io, [&]() -> Task<void> {
    const auto peer = a.swarm->local_peer_id();
    std::vector<Multiaddr> addresses;
    // Listed first and without a peer id; the expected peer is passed to dial separately.
    addresses.push_back(
        *Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(silent.local_endpoint().port())));
    const Multiaddr working = a.listen();
    addresses.push_back(working);
    auto connection = co_await b.swarm->dial(peer, addresses);
    if (!connection) co_return ADD_FAILURE() << connection.error();
    EXPECT_EQ((*connection)->peer(), peer);
    EXPECT_EQ((*connection)->remote_address(), working.without_peer_id());
    // The silent one was really tried, and is still waiting.
    EXPECT_TRUE(co_await eventually([&] { return held.size() == 1; }));
    silent.close();
  });
}

TEST(Swarm, DialsQuicFirstAndFallsBackToTcp) {
  struct Case {
    const char* name;
    // Where the peer's QUIC address leads: to the peer itself, to a UDP
    // socket that never answers, or to another peer (refused at once).
    enum { Peer, Silent, Stranger } quic;
    std::chrono::milliseconds head_start;
    // Which of the two addresses the finished connection must have used.
    bool over_quic;
  };
  const Case cases[] = {
      // TCP is listed first and held back for as long as the test runs.
      {"both work", Case::Peer, std::chrono::hours(1), true},
      // A QUIC address that never answers holds TCP up for the head start.
      {"QUIC silent", Case::Silent, std::chrono::milliseconds(250), false},
      // A failed QUIC dial lets TCP go at once, long before the head start.
      {"QUIC fails", Case::Stranger, std::chrono::hours(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    SwarmConfig config;
    config.quic_head_start = c.head_start;
    // Rules out the handshake timeout as the reason TCP gets its turn; in the silent case only the
    // 250 ms head start can release it.
    config.upgrade_timeout = std::chrono::hours(1);
    Host a(io);
    Host b(io, config);
    Host stranger(io);
    // Bound but never read, so packets sent to it vanish without an answer or a port unreachable
    // error.
    asio::ip::udp::socket silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    run(io, [&]() -> Task<void> {
      const auto peer = a.swarm->local_peer_id();
      const Multiaddr tcp = a.listen().without_peer_id();
      Multiaddr quic;
      if (c.quic == Case::Peer) {
        quic = a.listen("/ip4/127.0.0.1/udp/0/quic-v1").without_peer_id();
      } else if (c.quic == Case::Silent) {
        quic = *Multiaddr::parse("/ip4/127.0.0.1/udp/" +
                                 std::to_string(silent.local_endpoint().port()) + "/quic-v1");
      } else {
        quic = stranger.listen("/ip4/127.0.0.1/udp/0/quic-v1").without_peer_id();
      }
      std::vector<Multiaddr> addresses;
      // TCP goes first in the list, so a win for QUIC cannot come from list order.
      addresses.push_back(tcp);
      addresses.push_back(quic);
      auto connection = co_await b.swarm->dial(peer, addresses);
      if (!connection) co_return ADD_FAILURE() << connection.error();
      EXPECT_EQ((*connection)->peer(), peer);
      // Both addresses belong to the test, so the remote address alone shows which transport won.
      EXPECT_EQ((*connection)->remote_address(), c.over_quic ? quic : tcp);
    });
  }
}

TEST(Swarm, DialsLeaveFromTheListeningPortUnlessTheyAskForTheirOwn) {
  // What a NAT in front of the peer sees: a dial from our listening port
  // (hole punching, peers learning where to reach us), or from a port the
  // peer never sent to (a dial-back judging its reachability).
  for (const char* where : {"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/udp/0/quic-v1"}) {
    for (const bool own_port : {false, true}) {
      SCOPED_TRACE(std::string(where) + (own_port ? " own port" : " listening port"));
      asio::io_context io;
      Host a(io);
      Host b(io);
      run(io, [&]() -> Task<void> {
        const Multiaddr target = a.listen(where);
        // b has to listen before it dials, or there would be no listening port to leave from.
        const Multiaddr ours = b.listen(where);
        auto& transport =
            std::string_view(where).find("quic") != std::string_view::npos ? *b.quic : *b.tcp;
        DialOptions options;
        options.expected_peer = a.swarm->local_peer_id();
        options.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        options.own_port = own_port;
        const Multiaddr plain = target.without_peer_id();
        // Calls the transport directly, bypassing the swarm, because own_port is set through
        // DialOptions.
        auto upgraded = co_await transport.dial(plain, options);
        if (!upgraded) co_return ADD_FAILURE() << upgraded.error();
        // Component 0 is the ip4 part and component 1 the tcp or udp part, whose value is the
        // port.
        const auto port_of = [](const Multiaddr& m) { return m.components()[1].value; };
        // One check for both cases: the ports must be equal when own_port is false and must differ
        // when it is true.
        EXPECT_EQ(port_of(upgraded->local_address) == port_of(ours), !own_port)
            << upgraded->local_address.to_string() << " vs " << ours.to_string();
        upgraded->muxer->close();
      });
    }
  }
}

TEST(Swarm, ClosesIdleConnectionsAndReportsIt) {
  asio::io_context io;
  SwarmConfig quick;
  quick.idle_timeout = std::chrono::milliseconds(200);
  Host a(io, quick);
  Host b(io, quick);
  run(io, [&]() -> Task<void> {
    auto connection = co_await b.swarm->dial(std::nullopt, just(a.listen()));
    if (!connection) co_return ADD_FAILURE();
    EXPECT_TRUE(co_await eventually(
        [&] { return !a.all<ConnectionClosed>().empty() && !b.all<ConnectionClosed>().empty(); }));
    EXPECT_FALSE(a.swarm->is_connected(b.swarm->local_peer_id()));
    // The count is of connections left after this one closed, so closing the sole connection gives
    // 0.
    EXPECT_EQ(b.all<ConnectionClosed>().front()->connections_to_peer, 0u);
  });
}

// A transport whose listeners learn their addresses only after listen
// returns, as a relay listener does; the test plays the listeners.
class LateTransport final : public Transport {
 public:
  class Quiet final : public TransportListener {
   public:
    // Nothing is known at listen time, which is why swarm->listen succeeds with an empty list.
    std::vector<Multiaddr> addresses() const override { return {}; }
    void close() override {}
  };
  bool can_dial(const Multiaddr&) const override { return false; }
  bool can_listen(const Multiaddr& address) const override { return address.has(Protocol::Udp); }
  Task<Result<UpgradedConnection>> dial(Multiaddr, DialOptions) override {
    co_return fail(Errc::Unsupported, "listen only");
  }
  Result<std::unique_ptr<TransportListener>> listen(const Multiaddr&,
                                                    InboundHandlers handlers) override {
    // Kept in order of the listen calls, so the test can later call the handlers as the first or
    // second listener.
    listeners.push_back(std::move(handlers));
    return std::make_unique<Quiet>();
  }
  std::vector<InboundHandlers> listeners;
};

TEST(Swarm, ListenersReportAddressesThatComeAndGoLater) {
  asio::io_context io;
  auto swarm = Swarm::create(io.get_executor(),
                             Keypair(std::make_shared<core::Identity>(core::Identity::generate())));
  auto late = std::make_shared<LateTransport>();
  swarm->add_transport(late);
  const Multiaddr where = *Multiaddr::parse("/ip4/127.0.0.1/udp/1");
  const Multiaddr x = *Multiaddr::parse("/ip4/10.0.0.1/tcp/1");
  const Multiaddr y = *Multiaddr::parse("/ip4/10.0.0.2/tcp/2");
  // Listening twice on one address gives two separate listeners, which lets both claim the same
  // address below. No socket is opened, so the port does not matter.
  auto first = swarm->listen(where);
  auto second = swarm->listen(where);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->empty());
  ASSERT_EQ(late->listeners.size(), 2u);
  // References into the vector, valid because no further listen call makes it grow.
  auto& one = late->listeners[0];
  auto& two = late->listeners[1];

  // What each call must leave: the events it adds and the listen addresses.
  struct Step {
    const char* name;
    std::function<void()> act;
    std::vector<std::pair<bool, Multiaddr>> events;  // true: new, false: expired
    std::vector<Multiaddr> listening;
  };
  const Error gone(Errc::Closed, "relay gone");
  // Steps build on each other and must stay in this order. An address is announced when its first
  // listener adds it and expires when its last one drops it: x is announced once, survives one's
  // removal because two holds it, and expires when two closes.
  std::vector<Step> steps;
  steps.push_back({"one adds x", [&] { one.address_added(x); }, {{true, x}}, {x}});
  steps.push_back({"again: nothing", [&] { one.address_added(x); }, {}, {x}});
  steps.push_back({"two adds x: listed once", [&] { two.address_added(x); }, {}, {x}});
  steps.push_back({"two adds y", [&] { two.address_added(y); }, {{true, y}}, {x, y}});
  steps.push_back({"one removes x: two still has it", [&] { one.address_removed(x); }, {}, {x, y}});
  steps.push_back({"one removes x again: nothing", [&] { one.address_removed(x); }, {}, {x, y}});
  steps.push_back({"two closes: its addresses expire",
                   [&] { two.closed(gone); },
                   {{false, x}, {false, y}},
                   {}});
  steps.push_back({"a closed listener is forgotten", [&] { two.address_added(y); }, {}, {}});
  for (const auto& step : steps) {
    // The io_context is never run in this test, so the handlers must take effect within the call
    // itself.
    step.act();
    std::vector<std::pair<bool, Multiaddr>> seen;
    // Empties the queue, so the next step sees only the events it caused.
    while (auto event = swarm->poll_event()) {
      if (auto* n = std::get_if<NewListenAddr>(&*event)) seen.emplace_back(true, n->address);
      if (auto* e = std::get_if<ExpiredListenAddr>(&*event)) seen.emplace_back(false, e->address);
    }
    EXPECT_EQ(seen, step.events) << step.name;
    EXPECT_EQ(swarm->listen_addresses(), step.listening) << step.name;
  }
}

TEST(Swarm, HeldConnectionsOutliveTheIdleTimeout) {
  asio::io_context io;
  SwarmConfig quick;
  quick.idle_timeout = std::chrono::milliseconds(100);
  Host a(io, quick);
  Host b(io, quick);
  run(io, [&]() -> Task<void> {
    auto connection = co_await b.swarm->dial(std::nullopt, just(a.listen()));
    if (!connection) co_return ADD_FAILURE();
    // Each side holds its own end; either may close it for idleness.
    EXPECT_TRUE(
        co_await eventually([&] { return a.swarm->is_connected(b.swarm->local_peer_id()); }));
    auto theirs = a.swarm->connections(b.swarm->local_peer_id());
    if (theirs.size() != 1) co_return ADD_FAILURE();
    (*connection)->keep_alive(7, true);
    theirs[0]->keep_alive(7, true);
    // Six times the idle timeout, so an end that was not held would have been closed by now.
    co_await testing::sleep_for(std::chrono::milliseconds(600));
    EXPECT_FALSE((*connection)->is_closed());
    EXPECT_TRUE(b.all<ConnectionClosed>().empty());
    (*connection)->keep_alive(7, false);
    // Only b has let go while a still holds its end, so the closing must come from b's own idle
    // check.
    EXPECT_TRUE(co_await eventually([&] { return !b.all<ConnectionClosed>().empty(); }));
  });
}

}  // namespace
}  // namespace tavoku::p2p
