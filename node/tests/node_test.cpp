/*
 * Runs whole nodes inside one process and checks them from outside, by the events they send, the
 * log lines they write and the state of their swarms. A test makes an io_context, builds its nodes
 * on it, then runs a coroutine that puts commands into a node's channel and polls until the
 * matching event or line turns up. Events flow through a collecting coroutine into a vector that
 * the checks read, except where a test leaves the channel untaken to see how the driver copes. The
 * captured log is shared by the nodes of a test and cleared between tests, so counts cover both
 * ends of a connection. The relay tests also share an environment variable, which has to stay set
 * until the driver has read it.
 */
#include "tavoku/node/node.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <functional>

#include "coro_test.hpp"
#include "log_capture.hpp"
#include "tavoku/node/protocols.hpp"
#include "tavoku/p2p/protocols/relay/relay_server.hpp"

namespace tavoku::node {
namespace {

namespace asio = boost::asio;
using core::testing_support::LogCapture;
using p2p::Task;

// Lines logged under other targets are not looked at. A line starts with its level, so the
// prefixes searched for below do too.
constexpr const char* kTarget = "tavoku_core::node";

using p2p::testing::eventually;
using p2p::testing::just;
using p2p::testing::run;
using p2p::testing::sleep_for;

// Searches everything captured since the last clear, so once true it stays true. A test that waits
// for a second occurrence has to count instead.
bool logged(std::string_view prefix) {
  for (const auto& line : LogCapture::get().lines(kTarget)) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

// Adds up the lines of all nodes in the test, since they log to the same capture. One connection
// between two nodes therefore gives two "connection established" lines.
std::size_t count_logged(std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& line : LogCapture::get().lines(kTarget)) {
    if (line.starts_with(prefix)) ++n;
  }
  return n;
}

// One node as the program runs it: created, listening, its driver started,
// and (unless told otherwise) its events taken as they come.
struct TestNode {
  // Takes what the tests need from the node before giving it to its driver. The two coroutines
  // started here hold on to this object or its node and get no further until the test runs io, so
  // a TestNode must stay where it was built.
  explicit TestNode(asio::io_context& io, bool take_events = true,
                    std::shared_ptr<const core::Identity> id = nullptr, NodeOptions options = {})
      : identity(id ? id : std::make_shared<core::Identity>(core::Identity::generate())) {
    // No port-mapping discovery onto the machine's network from a test.
    options.network.upnp = false;
    // mDNS hears peers on the local network; with it off, nodes meet only through addresses a test
    // hands them.
    options.network.mdns = false;
    auto created = Node::create(io.get_executor(), identity, std::move(options));
    EXPECT_TRUE(created);
    auto node = std::move(created->node);
    peer_id = node->peer_id();
    swarm = node->swarm();
    direct_messages = node->members().direct_messages;
    kademlia = node->members().kademlia;
    gossipsub = node->members().gossipsub;
    EXPECT_TRUE(node->listen());
    commands = std::move(created->commands);
    events.emplace(std::move(created->events));
    // Read before the call below, which moves node away: the order in which arguments are
    // evaluated is not fixed, so the pointer could already be empty there.
    const auto strand = node->strand();
    asio::co_spawn(strand, Node::run(std::move(node)), asio::detached);
    if (take_events) asio::co_spawn(io, take(), asio::detached);
  }

  // Moves events into received in the order they arrive and ends when the channel yields no more.
  // It uses the events member across each wait, so that member must not be reset while this runs.
  Task<void> take() {
    for (;;) {
      auto event = co_await events->receive();
      if (!event) co_return;
      received.push_back(std::move(*event));
    }
  }

  // Gives copies in order of arrival, so a result stays valid while take() goes on appending. T
  // has to be one of the alternatives of NodeEvent, or std::get_if does not compile.
  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& e : received) {
      if (const auto* v = std::get_if<T>(&e)) out.push_back(*v);
    }
    return out;
  }

  // Our TCP address on the loopback interface, with our peer id.
  p2p::Multiaddr loopback() const {
    for (const auto& a : swarm->listen_addresses()) {
      // The prefix leaves out the QUIC address, which has /udp/ after the IP. The peer id is added
      // because a dialler needs to know whom to expect.
      if (a.to_string().starts_with("/ip4/127.0.0.1/tcp/")) return a.with_peer_id(peer_id);
    }
    ADD_FAILURE() << "not listening on loopback";
    return {};
  }

  std::shared_ptr<const core::Identity> identity;
  // Just a well-formed id to start from; the constructor replaces it with the node's own.
  p2p::PeerId peer_id =
      *p2p::PeerId::from_text("12D3KooWGj3c82jxWJRmVUWHgehJ1kzYND3Cwid4BpUx4qjbMJxB");
  std::shared_ptr<p2p::Swarm> swarm;
  std::shared_ptr<p2p::request_response::Behaviour> direct_messages;
  std::shared_ptr<p2p::kad::Behaviour> kademlia;
  std::shared_ptr<p2p::gossipsub::Behaviour> gossipsub;
  // Optional so that a test can drop the sender and see the node stop.
  std::optional<CommandSender> commands;
  // Optional so that a test can destroy the receiver, which closes the channel under the driver.
  std::optional<EventReceiver> events;
  // Filled by take() alone, so it stays empty when the node was built with take_events false.
  std::vector<NodeEvent> received;
};

// Each test reads only its own log lines, its nodes' creation included.
class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::get().clear(); }
};

// Two nodes from one identity must get the same peer id, and the public key must be readable back
// out of it.
TEST_F(NodeTest, TakesTheIdentitysPeerIdAndReportsItsListeningAddresses) {
  // Declared before the nodes in each test: locals are destroyed in reverse order, and the nodes'
  // sockets and timers must go before the io_context they use.
  asio::io_context io;
  auto identity = std::make_shared<core::Identity>(core::Identity::generate());
  TestNode a(io, true, identity);
  TestNode again(io, true, identity);
  run(io, [&]() -> Task<void> {
    EXPECT_EQ(a.peer_id, again.peer_id);
    EXPECT_EQ(a.peer_id.ed25519_public_key(), std::optional(identity->public_key()));
    EXPECT_TRUE(logged("INFO node created peer_id=\"" + a.peer_id.to_text() + "\""));
    EXPECT_TRUE(a.commands->try_send(command::GetListeningAddresses{}));
    EXPECT_TRUE(co_await eventually([&] { return !a.all<event::ListeningAddresses>().empty(); }));
    const auto reported = a.all<event::ListeningAddresses>().front().addresses;
    // Compares the order as well as the addresses, which the QUIC-first check below builds on.
    EXPECT_EQ(reported, a.swarm->listen_addresses());
    // QUIC first, then TCP, each on a port the system chose.
    if (reported.empty()) co_return ADD_FAILURE() << "no listening address";
    EXPECT_TRUE(reported.front().has(p2p::Protocol::QuicV1)) << reported.front().to_string();
    EXPECT_TRUE(std::any_of(reported.begin(), reported.end(),
                            [](const auto& r) { return r.has(p2p::Protocol::Tcp); }));
    // loopback() appends the peer id while the reported addresses carry none, so it is taken off
    // before the search.
    EXPECT_TRUE(std::find(reported.begin(), reported.end(), a.loopback().without_peer_id()) !=
                reported.end());
    // Every address is announced as it starts; the announcement of the last
    // one may still be on its way when the list is asked for.
    EXPECT_TRUE(
        co_await eventually([&] { return a.all<event::ListeningOn>().size() == reported.size(); }));
    // Repeats the awaited condition so that a timeout also prints the two counts.
    EXPECT_EQ(a.all<event::ListeningOn>().size(), reported.size());
    EXPECT_TRUE(
        logged("INFO reporting listening addresses count=" + std::to_string(reported.size())));
  });
}

TEST_F(NodeTest, ReportsAPeerOnceWhateverItsNumberOfConnections) {
  asio::io_context io;
  TestNode a(io);
  TestNode b(io);
  run(io, [&]() -> Task<void> {
    EXPECT_TRUE(a.commands->try_send(command::DialWithAddresses{b.peer_id, just(b.loopback())}));
    EXPECT_TRUE(co_await eventually([&] {
      return a.all<event::PeerConnected>().size() == 1 && b.all<event::PeerConnected>().size() == 1;
    }));
    EXPECT_EQ(a.all<event::PeerConnected>()[0].peer_id, b.peer_id);
    EXPECT_FALSE(a.all<event::PeerConnected>()[0].relayed);
    EXPECT_TRUE(logged("INFO dialing peer with addresses peer_id=\"" + b.peer_id.to_text() +
                       "\" addr_count=1"));

    // A second connection to the same peer.
    auto second = co_await a.swarm->dial(b.peer_id, just(b.loopback()));
    EXPECT_TRUE(second);
    EXPECT_TRUE(co_await eventually(
        [&] { return count_logged("DEBUG connection established") == 4; }));  // 2 per side
    EXPECT_EQ(a.all<event::PeerConnected>().size(), 1u);
    EXPECT_EQ(b.all<event::PeerConnected>().size(), 1u);

    // Closing one of the two: still connected.
    (*second)->muxer().close();
    // One closed connection, logged once at each end. Waiting for both lines means the checks for
    // no PeerDisconnected run after both sides have seen the close.
    EXPECT_TRUE(co_await eventually([&] { return count_logged("DEBUG connection closed") == 2; }));
    EXPECT_TRUE(a.all<event::PeerDisconnected>().empty());
    EXPECT_TRUE(b.all<event::PeerDisconnected>().empty());

    // Closing the last: exactly one PeerDisconnected each side.
    a.swarm->disconnect(b.peer_id);
    EXPECT_TRUE(co_await eventually([&] {
      return a.all<event::PeerDisconnected>().size() == 1 &&
             b.all<event::PeerDisconnected>().size() == 1;
    }));
    // Leaves time for a surplus event to arrive; checked at once, a duplicate still on its way
    // would go unnoticed.
    co_await sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(a.all<event::PeerDisconnected>().size(), 1u);
    EXPECT_EQ(b.all<event::PeerDisconnected>().size(), 1u);
    EXPECT_EQ(count_logged("INFO peer disconnected"), 2u);
  });
}

TEST_F(NodeTest, SendMessageToAnUnconnectedPeerWarnsAndDoesNotDial) {
  asio::io_context io;
  TestNode a(io);
  TestNode b(io);
  run(io, [&]() -> Task<void> {
    // a could reach b, but sending is not dialing.
    a.swarm->add_known_addresses(b.peer_id, just(b.loopback()));
    // The empty last field means no correlation id, so the refusal shows up only in the log and
    // not as a SendOutcome.
    EXPECT_TRUE(a.commands->try_send(command::SendMessage{b.peer_id, core::Bytes{1, 2, 3}, {}}));
    EXPECT_TRUE(co_await eventually([&] {
      return logged("WARN cannot send message: peer not connected peer_id=\"" +
                    b.peer_id.to_text() + "\"");
    }));
    EXPECT_TRUE(a.commands->try_send(command::GetConnectedPeers{}));
    EXPECT_TRUE(co_await eventually([&] { return !a.all<event::ConnectedPeers>().empty(); }));
    EXPECT_TRUE(a.all<event::ConnectedPeers>()[0].peers.empty());
    // A wrongly started dial would need a moment to connect, so the zero counts mean something
    // only after a pause.
    co_await sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(a.swarm->connection_count(), 0u);
    EXPECT_EQ(b.swarm->connection_count(), 0u);
    EXPECT_TRUE(b.all<event::MessageReceived>().empty());
  });
}

// Drives tracked sends into each possible end: refused for want of a connection, acknowledged,
// refused at the tracking bound, or failed by the disconnect. Each must give one SendOutcome.
TEST_F(NodeTest, ReportsTheOutcomeOfEveryTrackedSendOnce) {
  asio::io_context io;
  NodeOptions options;
  // Small enough to be reached: b lets at most 254 tracked messages through and 50 more can wait,
  // far fewer than the 400 sent. The node gets a copy, so options can still be read at the end.
  options.max_tracked_sends = 50;
  TestNode a(io, true, nullptr, options);
  // b never takes its events: once its channel is full its driver waits
  // before acknowledging, so later requests stay in flight.
  TestNode b(io, false);
  constexpr std::uint64_t kSends = 400;
  run(io, [&]() -> Task<void> {
    // Not connected: reported at once, nothing dialled.
    EXPECT_TRUE(a.commands->try_send(command::SendMessage{b.peer_id, core::Bytes{1}, 1000}));
    EXPECT_TRUE(co_await eventually([&] { return a.all<event::SendOutcome>().size() == 1; }));
    const auto refused = a.all<event::SendOutcome>().front();
    // 1000 lies outside the ids 0 to 399 used by the loop below, so this outcome cannot be
    // mistaken for one of those.
    EXPECT_EQ(refused.correlation_id, 1000u);
    EXPECT_FALSE(refused.delivered);
    EXPECT_EQ(refused.error, "peer not connected");

    EXPECT_TRUE(a.commands->try_send(command::DialWithAddresses{b.peer_id, just(b.loopback())}));
    EXPECT_TRUE(co_await eventually([&] { return !a.all<event::PeerConnected>().empty(); }));
    // Untracked sends report nothing.
    NodeCommand untracked = command::SendMessage{b.peer_id, core::Bytes{2}, {}};
    // Waits for room where try_send would refuse: 401 sends follow each other here, more than the
    // 256 commands the channel holds.
    EXPECT_TRUE(co_await a.commands->send(std::move(untracked)));
    for (std::uint64_t i = 0; i < kSends; ++i) {
      NodeCommand tracked = command::SendMessage{b.peer_id, core::Bytes{3}, i};
      EXPECT_TRUE(co_await a.commands->send(std::move(tracked)));
    }
    // Everything b's channel could take is acknowledged; the rest waits,
    // and those beyond the tracking bound are refused at once.
    EXPECT_TRUE(co_await eventually([&] {
      // Each send logs one of these two lines, so the sum shows that the driver has dealt with the
      // whole batch. The extra one is the untracked send, which is logged although it has no
      // outcome.
      return count_logged("INFO sending message to connected peer") +
                 count_logged("WARN cannot send message: too many messages awaiting") ==
             kSends + 1;
    }));
    // Requests still in flight would otherwise stay open behind b's full channel; losing the
    // connection ends them with an error.
    a.swarm->disconnect(b.peer_id);
    // Here the extra one is the refusal with id 1000, not the untracked send: 400 + 1 = 401
    // outcomes.
    EXPECT_TRUE(
        co_await eventually([&] { return a.all<event::SendOutcome>().size() == kSends + 1; },
                            std::chrono::seconds(20)));
    co_await sleep_for(std::chrono::milliseconds(100));
    const auto outcomes = a.all<event::SendOutcome>();
    EXPECT_EQ(outcomes.size(), kSends + 1);
    std::map<std::uint64_t, int> seen;
    std::size_t delivered = 0;
    std::size_t refused_at_bound = 0;
    // Starts at 1 to pass over the refusal with id 1000, which came first.
    for (std::size_t i = 1; i < outcomes.size(); ++i) {
      ++seen[outcomes[i].correlation_id];
      EXPECT_EQ(outcomes[i].peer_id, b.peer_id);
      if (outcomes[i].delivered) {
        ++delivered;
        EXPECT_TRUE(outcomes[i].error.empty());
      } else {
        EXPECT_FALSE(outcomes[i].error.empty());
        if (outcomes[i].error == "too many messages awaiting acknowledgement") ++refused_at_bound;
      }
    }
    EXPECT_EQ(seen.size(), kSends);  // each correlation id exactly once
    for (const auto& entry : seen)
      EXPECT_EQ(entry.second, 1) << entry.first;
    // b's channel holds 256 events, one of them PeerConnected and one the
    // untracked message: at most 254 tracked ones got through.
    EXPECT_GT(delivered, 0u);
    EXPECT_LE(delivered, 254u);
    // A tracked send that neither got through nor found a place among those waiting must have been
    // refused: 400 - 254 - 50 = 96 at the least.
    EXPECT_GE(refused_at_bound, kSends - 254 - options.max_tracked_sends);
  });
}

// The receiver enforces the size limit, and the sender cannot tell: a message one byte too long is
// acknowledged like the others but never becomes an event.
TEST_F(NodeTest, DeliversTheLargestMessageAndAcknowledgesButDropsMore) {
  asio::io_context io;
  TestNode a(io);
  TestNode b(io);
  struct Case {
    // Payload length in bytes, and whether b must report the message; the acknowledgement is
    // expected in either case.
    std::size_t size;
    bool delivered;
  };
  // Outside the coroutine: g++ 12 miscompiles braced lists inside one.
  const std::vector<Case> cases = {
      {3, true}, {kMaxMessageBytes, true}, {kMaxMessageBytes + 1, false}};
  run(io, [&]() -> Task<void> {
    auto connection = co_await a.swarm->dial(b.peer_id, just(b.loopback()));
    if (!connection) co_return ADD_FAILURE() << connection.error();
    for (const auto& c : cases) {
      // Messages from earlier cases stay in the list, so each case is judged by the growth from
      // here.
      const std::size_t before = b.all<event::MessageReceived>().size();
      core::Bytes data(c.size, 0x07);
      data.front() = 0xfe;
      // Goes straight to the request protocol, past the command channel, so what is tested is how
      // b handles the bytes it receives.
      auto ack = co_await a.direct_messages->request(*connection, std::move(data));
      EXPECT_TRUE(ack && ack->empty()) << c.size;
      if (c.delivered) {
        EXPECT_TRUE(co_await eventually(
            [&] { return b.all<event::MessageReceived>().size() == before + 1; }));
        const auto received = b.all<event::MessageReceived>();
        const auto& got = received.back();
        EXPECT_EQ(got.peer_id, a.peer_id);
        EXPECT_EQ(got.data.size(), c.size);
        if (!got.data.empty()) {
          EXPECT_EQ(got.data.front(), 0xfe);
        }
      } else {
        EXPECT_TRUE(
            logged("WARN dropping oversized direct message: 69979052 bytes (max 69979051)"));
        co_await sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(b.all<event::MessageReceived>().size(), before) << c.size;
      }
    }
    // Dropping the oversized message must not cost the sender its connection.
    EXPECT_FALSE((*connection)->is_closed());
  });
}

// A relay server on loopback: TCP and the hop protocol, nothing else.
struct RelayHost {
  explicit RelayHost(asio::io_context& io)
      : swarm(p2p::Swarm::create(io.get_executor(), p2p::Keypair(std::make_shared<core::Identity>(
                                                        core::Identity::generate())))),
        peer_id(swarm->local_peer_id()) {
    swarm->add_transport(p2p::make_tcp_transport(*swarm));
    swarm->add_behaviour(std::make_shared<p2p::relay::RelayServer>());
    // Port 0 lets the system choose a free port; loopback() reads the real one back.
    EXPECT_TRUE(swarm->listen(*p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")));
  }
  // Also runs after a test has shut the swarm down itself, so a second shutdown has to do no harm.
  ~RelayHost() { swarm->shutdown(); }
  p2p::Multiaddr loopback() const {
    return swarm->listen_addresses().front().with_peer_id(peer_id);
  }
  // Must stay declared before peer_id, which is initialised from it: members are initialised in
  // the order of declaration, not in that of the initialiser list.
  std::shared_ptr<p2p::Swarm> swarm;
  p2p::PeerId peer_id;
};

TEST_F(NodeTest, BootstrapWarnsThenDialsEachRelayThatNamesItsPeer) {
  asio::io_context io;
  TestNode a(io);
  RelayHost relay(io);
  run(io, [&]() -> Task<void> {
    const auto named = relay.loopback();
    const auto unnamed = named.without_peer_id();
    ::setenv("TAVOKU_RELAY_ADDRS", (named.to_string() + ", " + unnamed.to_string()).c_str(), 1);
    EXPECT_TRUE(a.commands->try_send(command::Bootstrap{}));
    // A connection shows that the driver has read the address list, so the variable can be unset
    // after this and does not leak into other tests.
    EXPECT_TRUE(co_await eventually([&] { return a.all<event::PeerConnected>().size() == 1; }));
    ::unsetenv("TAVOKU_RELAY_ADDRS");
    EXPECT_EQ(a.all<event::PeerConnected>()[0].peer_id, relay.peer_id);
    // The address at which others reach a through the relay: the relay's own address with
    // /p2p-circuit after it.
    const std::string circuit = named.to_string() + "/p2p-circuit";
    // The reservation's circuit address is reported as a listen address.
    EXPECT_TRUE(co_await eventually([&] {
      for (const auto& e : a.all<event::ListeningOn>()) {
        if (e.address.to_string() == circuit) return true;
      }
      return false;
    }));
    EXPECT_TRUE(logged("INFO Relay: reservation accepted relay_peer_id=\"" +
                       relay.peer_id.to_text() + "\" renewal=false"));
    std::vector<std::string> lines;
    for (const auto& line : LogCapture::get().lines(kTarget)) {
      if (line.starts_with("INFO bootstrapping") || line.starts_with("WARN Kademlia") ||
          line.find("relay") != std::string::npos) {
        // Up to the fields that vary (the error, the reservation's terms).
        lines.push_back(line.substr(0, std::min(line.find(" e="), line.find(" renewal="))));
      }
    }
    std::vector<std::string> expected;
    expected.push_back("INFO bootstrapping node with well-known peers");
    // Comes before the relay lines because a knows no peer yet that it could ask.
    expected.push_back("WARN Kademlia bootstrap failed");
    expected.push_back("INFO connecting to relay server relay_addr=\"" + named.to_string() +
                       "\" relay_peer_id=\"" + relay.peer_id.to_text() + "\"");
    // Expected before "relay connected": the rest of the list is gone through while the first dial
    // is still under way.
    expected.push_back("WARN relay address missing peer ID relay_addr=\"" + unnamed.to_string() +
                       "\"");
    expected.push_back("INFO relay connected, requesting reservation peer_id=\"" +
                       relay.peer_id.to_text() + "\"");
    expected.push_back("INFO listening on relay for incoming connections listen_addr=\"" + circuit +
                       "\"");
    expected.push_back("INFO Relay: reservation accepted relay_peer_id=\"" +
                       relay.peer_id.to_text() + "\"");
    // Compares the whole sequence, so an extra line or a changed order fails too.
    EXPECT_EQ(lines, expected);
  });
}

TEST_F(NodeTest, BootstrapAgainKeepsOneEntryPerRelayAddress) {
  asio::io_context io;
  TestNode a(io);
  RelayHost relay(io);
  run(io, [&]() -> Task<void> {
    ::setenv("TAVOKU_RELAY_ADDRS", relay.loopback().to_string().c_str(), 1);
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(a.commands->try_send(command::Bootstrap{}));
    // Each Bootstrap reads the variable anew, so it may be unset only after all three have logged
    // their dial.
    EXPECT_TRUE(co_await eventually([&] { return count_logged("INFO connecting to relay") == 3; }));
    ::unsetenv("TAVOKU_RELAY_ADDRS");
    EXPECT_TRUE(co_await eventually([&] { return logged("INFO Relay: reservation accepted"); }));
    co_await sleep_for(std::chrono::milliseconds(200));
    // One reservation for the one address, however often it was named.
    EXPECT_EQ(count_logged("INFO listening on relay"), 1u);
    EXPECT_EQ(count_logged("INFO Relay: reservation accepted"), 1u);
  });
}

// Shortens the waits between redials so that tests can watch several: 100 ms first, then doubling
// up to 400 ms.
NodeOptions quick_relay_redial() {
  NodeOptions options;
  options.relay_redial_first = std::chrono::milliseconds(100);
  options.relay_redial_most = std::chrono::milliseconds(400);
  return options;
}

// A relay that drops the node is dialled again and reserved on anew.
TEST_F(NodeTest, DialsALostRelayAgainAndReservesAnew) {
  asio::io_context io;
  TestNode a(io, true, nullptr, quick_relay_redial());
  RelayHost relay(io);
  run(io, [&]() -> Task<void> {
    ::setenv("TAVOKU_RELAY_ADDRS", relay.loopback().to_string().c_str(), 1);
    EXPECT_TRUE(a.commands->try_send(command::Bootstrap{}));
    EXPECT_TRUE(
        co_await eventually([&] { return count_logged("INFO Relay: reservation accepted") == 1; }));
    ::unsetenv("TAVOKU_RELAY_ADDRS");
    // The relay ends the connection, so a sees a loss it did not ask for.
    relay.swarm->disconnect(a.peer_id);
    EXPECT_TRUE(
        co_await eventually([&] { return count_logged("INFO Relay: reservation accepted") == 2; }));
    EXPECT_TRUE(logged("INFO relay not connected, dialling it again relay_peer_id=\"" +
                       relay.peer_id.to_text() + "\" delay_ms=100"));
    // The first connection was gone before the second began, so the peer is reported anew; a
    // second connection beside a live one would not be.
    EXPECT_EQ(a.all<event::PeerConnected>().size(), 2u);
  });
}

// A relay that cannot be reached is tried again, each wait twice the last,
// up to the most.
TEST_F(NodeTest, KeepsDiallingAnUnreachableRelayWithGrowingWaits) {
  asio::io_context io;
  TestNode a(io, true, nullptr, quick_relay_redial());
  // Started only to get a well-formed address with a peer id; after the shutdown nothing listens
  // there. The address has to be read before that.
  RelayHost gone(io);
  const auto address = gone.loopback();
  gone.swarm->shutdown();
  run(io, [&]() -> Task<void> {
    ::setenv("TAVOKU_RELAY_ADDRS", address.to_string().c_str(), 1);
    EXPECT_TRUE(a.commands->try_send(command::Bootstrap{}));
    // The driver reads the list when it takes the command.
    EXPECT_TRUE(co_await eventually([&] { return count_logged("INFO connecting to relay") >= 1; }));
    ::unsetenv("TAVOKU_RELAY_ADDRS");
    EXPECT_TRUE(co_await eventually(
        [&] { return count_logged("INFO relay not connected, dialling it again") >= 5; }));
    std::vector<std::string> delays;
    for (const auto& line : LogCapture::get().lines(kTarget)) {
      if (line.starts_with("INFO relay not connected")) {
        delays.push_back(line.substr(line.find("delay_ms=")));
      }
    }
    // More redials may have been logged by the time of the poll, and only the first five are
    // compared.
    delays.resize(5);
    // Doubling gives 100, 200, 400; the next would be 800 and is held at 400 from then on.
    EXPECT_EQ(delays, (std::vector<std::string>{"delay_ms=100", "delay_ms=200", "delay_ms=400",
                                                "delay_ms=400", "delay_ms=400"}));
  });
}

// Nobody reads the events, so the pressure has to pass back from the event channel through the
// driver to the command channel, without losing a command that was accepted.
TEST_F(NodeTest, StalledConsumerStopsTheDriverTakingCommandsUntilDrained) {
  asio::io_context io;
  TestNode a(io, /*take_events=*/false);
  run(io, [&]() -> Task<void> {
    // Nobody takes events: every command below yields one.
    // A full channel may only mean the driver is slow (sanitizers, a busy
    // machine): send until it has refused for a while on end.
    std::size_t accepted = 0;
    int refused_in_a_row = 0;
    // Fifty refusals in a row, 10 ms apart, make about half a second without progress, which is
    // taken as stalled. The bound of 5000 ends the loop if the channel never fills.
    for (int i = 0; i < 5000 && refused_in_a_row < 50; ++i) {
      if (a.commands->try_send(command::GetConnectedPeers{})) {
        ++accepted;
        refused_in_a_row = 0;
      } else {
        ++refused_in_a_row;
        co_await sleep_for(std::chrono::milliseconds(10));
      }
      // Accepted sends do not suspend this coroutine, so without a pause now and then the driver
      // might get no turn to take commands.
      if (i % 16 == 0) co_await sleep_for(std::chrono::milliseconds(1));
    }
    // 256 events wait (the first announce the listen addresses), one more
    // is being sent, one command is taken and waiting, and 256 fill the
    // command channel.
    const std::size_t announced = a.swarm->listen_addresses().size();
    EXPECT_GE(accepted + announced, 2 * kChannelCapacity);
    // The channels hold 256 + 256 = 512, and the two items in the driver's hands make 514. With 4
    // addresses announced, between 508 and 510 commands are accepted.
    EXPECT_LE(accepted + announced, 2 * kChannelCapacity + 2);
    co_await sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(a.commands->try_send(command::GetConnectedPeers{}));

    // Draining lets the driver go on until every command is answered.
    std::size_t answers = 0;
    for (int i = 0; i < 2000 && answers < accepted; ++i) {
      while (auto event = a.events->try_receive()) {
        // The channel also holds the address announcements, which answer no command and are not
        // counted.
        if (std::holds_alternative<event::ConnectedPeers>(*event)) ++answers;
      }
      co_await sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(answers, accepted);
    EXPECT_TRUE(a.commands->try_send(command::GetConnectedPeers{}));
  });
}

// Checks that a payload travels once, that subscribers alone hear it, and that one over the limit
// is stopped by its publisher.
TEST_F(NodeTest, GossipReachesSubscribersOncePerPayloadAndOversizeStaysHome) {
  asio::io_context io;
  TestNode a(io);
  TestNode b(io);
  TestNode c(io);  // not subscribed: hears nothing
  // Outside the coroutine: g++ 12 miscompiles braced lists inside one.
  for (auto* n : {&a, &b})
    EXPECT_TRUE(n->commands->try_send(command::Subscribe{"news"}));
  const core::Bytes hello{'h', 'i'};
  const core::Bytes from_b{'b'};
  // One byte over the limit of 65536.
  const core::Bytes oversize(65'537, 1);
  run(io, [&]() -> Task<void> {
    EXPECT_TRUE(a.commands->try_send(command::DialWithAddresses{b.peer_id, just(b.loopback())}));
    EXPECT_TRUE(a.commands->try_send(command::DialWithAddresses{c.peer_id, just(c.loopback())}));
    // Publishing waits until each side knows the other takes the topic.
    EXPECT_TRUE(co_await eventually([&] {
      // Both directions are needed because both nodes publish; a message sent before the other's
      // subscription is known would reach nobody.
      const auto peers = a.gossipsub->topic_peers("news");
      return std::find(peers.begin(), peers.end(), b.peer_id) != peers.end() &&
             !b.gossipsub->topic_peers("news").empty();
    }));
    EXPECT_TRUE(a.commands->try_send(command::Publish{"news", hello}));
    EXPECT_TRUE(a.commands->try_send(command::Publish{"news", hello}));  // the same message
    EXPECT_TRUE(b.commands->try_send(command::Publish{"news", from_b}));
    EXPECT_TRUE(a.commands->try_send(command::Publish{"news", oversize}));
    EXPECT_TRUE(co_await eventually([&] {
      return b.all<event::GossipMessage>().size() == 1 && a.all<event::GossipMessage>().size() == 1;
    }));
    co_await sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(b.all<event::GossipMessage>().size(), 1u) << "one message per payload";
    // The checks below index the first element, which must not happen on an empty list.
    if (b.all<event::GossipMessage>().empty() || a.all<event::GossipMessage>().empty()) co_return;
    const auto got = b.all<event::GossipMessage>()[0];
    EXPECT_EQ(got.source, std::optional(a.peer_id));
    EXPECT_EQ(got.topic, "news");
    EXPECT_EQ(got.data, hello);
    // a published to the same topic and yet has only b's message, so a node does not hear its own.
    EXPECT_EQ(a.all<event::GossipMessage>()[0].data, from_b);
    EXPECT_TRUE(c.all<event::GossipMessage>().empty());
    EXPECT_TRUE(logged("WARN dropping oversized gossipsub publish size=65537 max=65536"));
    EXPECT_TRUE(logged("WARN failed to publish gossipsub message"));  // the repeated payload
  });
}

TEST_F(NodeTest, ARecordPutOnOneNodeIsFoundFromAnotherThroughAThird) {
  asio::io_context io;
  TestNode a(io);
  TestNode b(io);
  TestNode c(io);
  // As if each had an external address confirmed: all serve the DHT.
  for (auto* n : {&a, &b, &c})
    n->kademlia->set_mode(p2p::kad::Mode::Server);
  const core::Bytes key{'k', 'e', 'y'};
  // Exactly the largest value allowed, so the lookup also shows that the limit itself is accepted.
  const core::Bytes value(kMaxRecordValueBytes, 7);
  const core::Bytes big_key{'b', 'i', 'g'};
  const core::Bytes too_big(kMaxRecordValueBytes + 1, 1);
  run(io, [&]() -> Task<void> {
    // Nothing to find yet, and nobody to ask: nothing is reported.
    EXPECT_TRUE(c.commands->try_send(command::GetRecord{key}));
    // a and c meet only through b; identify fills the routing tables.
    EXPECT_TRUE(a.commands->try_send(command::DialWithAddresses{b.peer_id, just(b.loopback())}));
    EXPECT_TRUE(c.commands->try_send(command::DialWithAddresses{b.peer_id, just(b.loopback())}));
    // b must know both a and c, hence 2, since the record can pass only through it.
    EXPECT_TRUE(co_await eventually([&] {
      return a.kademlia->routing_table().size() > 0 && c.kademlia->routing_table().size() > 0 &&
             b.kademlia->routing_table().size() == 2;
    }));
    EXPECT_TRUE(a.commands->try_send(command::PutRecord{key, value}));
    // The lookup must not start before b holds the record, or it could end with nothing found.
    EXPECT_TRUE(co_await eventually([&] { return b.kademlia->store().record_count() > 0; }));
    EXPECT_TRUE(c.commands->try_send(command::GetRecord{key}));
    EXPECT_TRUE(co_await eventually([&] { return !c.all<event::DhtRecordFound>().empty(); }));
    const auto found = c.all<event::DhtRecordFound>();
    // One event in all: the early lookup without peers must not have reported anything either.
    EXPECT_EQ(found.size(), 1u);
    if (found.empty()) co_return;
    EXPECT_EQ(found[0].key, key);
    EXPECT_EQ(found[0].value, value);
    // A value past the limit is refused where it is put.
    EXPECT_TRUE(a.commands->try_send(command::PutRecord{big_key, too_big}));
    EXPECT_TRUE(co_await eventually([&] { return logged("WARN failed to put DHT record"); }));
  });
}

TEST_F(NodeTest, KeepsServingWithTheEventChannelClosed) {
  asio::io_context io;
  TestNode a(io, /*take_events=*/false);
  TestNode b(io);
  run(io, [&]() -> Task<void> {
    // Allowed here because the node was built without take(), which would still be using the
    // receiver.
    a.events.reset();  // nobody will ever take a's events
    EXPECT_TRUE(a.commands->try_send(command::GetConnectedPeers{}));
    EXPECT_TRUE(
        co_await eventually([&] { return logged("WARN event channel closed, dropping event"); }));
    // Commands still work: the dial goes out and b sees us.
    EXPECT_TRUE(a.commands->try_send(command::DialWithAddresses{b.peer_id, just(b.loopback())}));
    // Asks b, since a's own PeerConnected has nowhere to go.
    EXPECT_TRUE(co_await eventually([&] { return b.all<event::PeerConnected>().size() == 1; }));
  });
}

TEST_F(NodeTest, StopsOnShutdownOrWhenEverySenderIsGone) {
  for (const bool by_command : {true, false}) {
    // SetUp clears only once for the test; the shutdown line of the first round would otherwise
    // satisfy the wait in the second.
    LogCapture::get().clear();
    asio::io_context io;
    TestNode a(io);
    run(io, [&]() -> Task<void> {
      if (by_command) {
        EXPECT_TRUE(a.commands->try_send(command::Shutdown{}));
      } else {
        // Drops the sender, so the command channel closes without a Shutdown having been sent.
        a.commands.reset();
      }
      EXPECT_TRUE(co_await eventually([&] { return logged("INFO node shutting down"); }));
      EXPECT_TRUE(a.swarm->is_shut_down());
      if (a.commands) {
        // Only the first round still has a sender; after the shutdown it must be refused rather
        // than queue a command nobody takes.
        EXPECT_FALSE(a.commands->try_send(command::GetConnectedPeers{}));
      }
    });
  }
}

}  // namespace
}  // namespace tavoku::node
