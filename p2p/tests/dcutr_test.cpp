/*
 * Tests hole punching over a relay in three layers: message bytes through encode and decode,
 * address choice on a bare behaviour, and whole hosts joined by loopback TCP and a fake relay. In
 * most host tests a Node's pump coroutine drains events into plain vectors while the body given to
 * run makes the dials and polls those vectors with eventually, on one io_context and one thread.
 * The host reached through the relay starts the exchange, so its listeners and offered addresses
 * must be in place before the relayed dial. Misbehaving peers are bare swarms that write chosen
 * bytes on the protocol's streams.
 */
#include "tavoku/p2p/protocols/dcutr.hpp"

#include <gtest/gtest.h>

#include "coro_test.hpp"
#include "fake_relay.hpp"
#include "hostile_peer.hpp"
#include "tavoku/p2p/multiformats/varint.hpp"
#include "tavoku/p2p/protocols/identify.hpp"
#include "tavoku/p2p/protocols/request_response.hpp"

namespace tavoku::p2p {
namespace {

namespace asio = boost::asio;
using core::Bytes;
using testing::eventually;
using testing::FakeRelay;
using testing::just;
using testing::make_keypair;
using testing::run;

// The parse result is dereferenced unchecked, so text must be a valid multiaddr.
Multiaddr addr(std::string_view text) {
  return *Multiaddr::parse(text);
}

// Built once at namespace scope, so coroutines can pass it to open_stream without building a list
// themselves.
const std::vector<std::string> kDcutrProtocols = just(dcutr::kProtocolId);

// Reads two hex digits per byte, so "0864" gives the bytes 8 and 100. A lone last digit is
// dropped, and a pair that starts with a non-hex character makes std::stoi throw.
Bytes hex_bytes(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// ---- the message ----

TEST(DcutrMessage, EncodesTheWireFormat) {
  dcutr::HolePunch connect;
  connect.type = dcutr::MessageType::Connect;
  connect.addresses = {addr("/ip4/1.2.3.4/tcp/4001")};
  // type = 100; ObsAddrs = 04 01020304 06 0fa1.
  EXPECT_EQ(dcutr::encode(connect), hex_bytes("086412080401020304060fa1"));
  dcutr::HolePunch sync;
  sync.type = dcutr::MessageType::Sync;
  // SYNC is 300 and needs a two-byte varint: the low seven bits are 0x2c, sent as 0xac with the
  // continuation bit, then 300 >> 7 = 2. With no addresses, the type field is the whole message.
  EXPECT_EQ(dcutr::encode(sync), hex_bytes("08ac02"));

  auto decoded = dcutr::decode(dcutr::encode(connect));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->type, dcutr::MessageType::Connect);
  EXPECT_EQ(decoded->addresses, connect.addresses);
}

TEST(DcutrMessage, EncodingStaysWithinTheBounds) {
  // The type stays at its default here, so that default has to encode to something decode accepts.
  dcutr::HolePunch many;
  for (int i = 0; i < 40; ++i)
    many.addresses.push_back(addr("/ip4/1.2.3." + std::to_string(i) + "/tcp/4001"));
  auto decoded = dcutr::decode(dcutr::encode(many));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->addresses.size(), dcutr::kMaxAddresses);

  // Long addresses: as many as fit in one message.
  dcutr::HolePunch big;
  // In binary each address is 816 bytes: 400 circuit components of two bytes, plus an ip4 and tcp
  // pair of eight bytes at either end. Ten of them pass 8000 bytes while staying few in number, so
  // it is the size limit and not the count that cuts the list.
  std::string long_text = "/ip4/1.2.3.4/tcp/1";
  for (int i = 0; i < 400; ++i)
    long_text += "/p2p-circuit";
  const Multiaddr long_address = addr(long_text + "/ip4/5.6.7.8/tcp/2");
  for (int i = 0; i < 10; ++i)
    big.addresses.push_back(long_address);
  const Bytes encoded = dcutr::encode(big);
  EXPECT_LE(encoded.size(), dcutr::kMaxMessageLen);
  decoded = dcutr::decode(encoded);
  ASSERT_TRUE(decoded);
  // At least one address must survive and at least one must be left out. The successful decode
  // also shows that the cut falls between whole addresses, not in the middle of one.
  EXPECT_GT(decoded->addresses.size(), 0u);
  EXPECT_LT(decoded->addresses.size(), big.addresses.size());
}

TEST(DcutrMessage, RefusesWhatIsNotAHolePunchMessage) {
  struct Case {
    const char* name;
    Bytes input;
    std::optional<Errc> error;  // nullopt: accepted
    std::size_t addresses = 0;
  };
  // A CONNECT type followed by 17 address fields, each with tag 0x12 (field 2, length-delimited).
  // Writing the length as one byte works because each address takes eight bytes, far below the 128
  // where a varint needs a second byte. The case only bites while kMaxAddresses is below 17.
  Bytes seventeen = hex_bytes("0864");
  for (int i = 0; i < 17; ++i) {
    const Bytes a = addr("/ip4/1.2.3.4/tcp/" + std::to_string(1000 + i)).to_bytes();
    seventeen.push_back(0x12);
    seventeen.push_back(static_cast<std::uint8_t>(a.size()));
    seventeen.insert(seventeen.end(), a.begin(), a.end());
  }
  // Some inputs traced: 08c801 is type 200; 0a0164 sends field 1 as bytes instead of a varint;
  // 0864120a0401 promises ten bytes of address and has two; the 0b in 08640b opens a group;
  // 0864180728ac02 adds fields 3 and 5, both varints. The oversized input has no type either, so
  // getting TooLarge instead of Protocol means the length is checked first. Bad framing refuses
  // the whole message, while an address that doesn't parse costs only itself.
  const Case cases[] = {
      {"empty", {}, Errc::Protocol},
      {"no type", hex_bytes("120804010203040600a1"), Errc::Protocol},
      {"unknown type", hex_bytes("08c801"), Errc::Protocol},
      {"type as bytes", hex_bytes("0a0164"), Errc::Protocol},
      {"truncated varint", hex_bytes("08"), Errc::Protocol},
      {"length past the end", hex_bytes("0864120a0401"), Errc::Protocol},
      {"group wire type", hex_bytes("08640b"), Errc::Protocol},
      {"too large", Bytes(dcutr::kMaxMessageLen + 1, 0), Errc::TooLarge},
      {"unparsable address skipped", hex_bytes("08641203ffffff"), std::nullopt, 0},
      {"unknown field ignored", hex_bytes("0864180728ac02"), std::nullopt, 0},
      {"addresses past the bound ignored", seventeen, std::nullopt, dcutr::kMaxAddresses},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = dcutr::decode(c.input);
    if (c.error) {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().code(), *c.error);
    } else {
      ASSERT_TRUE(decoded) << decoded.error();
      EXPECT_EQ(decoded->addresses.size(), c.addresses);
    }
  }
}

TEST(Dcutr, OffersAndAcceptsOnlyPublicDirectAddresses) {
  struct Case {
    const char* address;
    bool usable;
    bool usable_with_loopback;
  };
  const Case cases[] = {
      {"/ip4/1.2.3.4/tcp/4001", true, true},
      {"/ip6/2a00:1450::1/tcp/4001", true, true},
      {"/ip4/10.1.2.3/tcp/4001", false, false},
      {"/ip4/192.168.1.2/tcp/4001", false, false},
      {"/ip4/127.0.0.1/tcp/4001", false, true},
      {"/ip6/::1/tcp/4001", false, true},
      {"/ip4/1.2.3.4/tcp/4001/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit",
       false, false},
      {"/dns4/example.com/tcp/4001", false, false},
  };
  // The behaviour is never added to a swarm, so is_usable has to decide from the address and the
  // config alone.
  auto swarm_less = [](bool loopback) {
    dcutr::Config config;
    config.allow_loopback = loopback;
    return dcutr::Behaviour(config);
  };
  const auto strict = swarm_less(false);
  const auto loose = swarm_less(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(strict.is_usable(addr(c.address)), c.usable);
    EXPECT_EQ(loose.is_usable(addr(c.address)), c.usable_with_loopback);
  }
}

// ---- hosts ----

dcutr::Config loopback_config() {
  dcutr::Config config;
  config.allow_loopback = true;
  config.peer_dial_wait = std::chrono::milliseconds(300);
  config.exchange_timeout = std::chrono::seconds(3);
  return config;
}

request_response::Config request_config() {
  request_response::Config c;
  c.protocol = "/test/rr/1.0.0";
  return c;
}

// A host with TCP (port reuse on), the fake relay, identify,
// request-response and hole punching, recording their events.
struct Node {
  // The behaviours are added before pump is spawned, and pump first runs when io does. It keeps
  // using this, so a Node must stay in place, neither moved nor destroyed, for as long as io is
  // still running handlers.
  Node(asio::io_context& io, FakeRelay& relay, dcutr::Config config = loopback_config(),
       SwarmConfig swarm_config = {}) {
    swarm = testing::make_swarm(io, swarm_config);
    relay.add_to(*swarm);
    identify = std::make_shared<identify::Behaviour>();
    requests = std::make_shared<request_response::Behaviour>(request_config());
    holepunch = std::make_shared<dcutr::Behaviour>(config);
    swarm->add_behaviour(identify);
    swarm->add_behaviour(requests);
    swarm->add_behaviour(holepunch);
    asio::co_spawn(io, pump(), asio::detached);
  }

  Task<void> pump() {
    // A suspended pump is destroyed with io, which in these tests outlives the Node. The copies
    // keep the swarm and behaviours alive for as long as the coroutine frame exists.
    auto s = swarm;
    auto id = identify;
    auto rr = requests;
    auto hp = holepunch;
    // Each turn takes one event and starts again from the swarm; the wait is reached only once all
    // four sources come up empty. Identify events are polled and dropped, because leaving the poll
    // out would let them pile up.
    for (;;) {
      if (auto e = s->poll_event()) {
        swarm_events.push_back(std::move(*e));
      } else if (auto i = id->poll_event()) {
      } else if (auto r = rr->poll_event()) {
        // Answers at once with an empty body and notes which connection carried the request. That
        // id is how a test tells whether traffic went over the relay or directly.
        if (auto* request = std::get_if<request_response::InboundRequest>(&*r)) {
          request->channel.respond({});
          request_connections.push_back(request->connection);
        }
      } else if (auto d = hp->poll_event()) {
        if (auto* ok = std::get_if<dcutr::UpgradeSucceeded>(&*d)) succeeded.push_back(*ok);
        if (auto* no = std::get_if<dcutr::UpgradeFailed>(&*d)) failed.push_back(*no);
      } else {
        co_await s->wait_for_events();
      }
    }
  }

  Multiaddr listen_tcp() { return testing::listen_local(*swarm); }
  void listen_relay(const FakeRelay& relay) { ASSERT_TRUE(swarm->listen(relay.circuit())); }
  const PeerId& id() const { return swarm->local_peer_id(); }

  // Gives the first open connection to peer that doesn't go through the relay, or null if there is
  // none. Closed ones are skipped because the swarm's list may still hold them.
  std::shared_ptr<Connection> direct_to(const PeerId& peer) const {
    for (auto& c : swarm->connections(peer)) {
      if (!c->is_relayed() && !c->is_closed()) return c;
    }
    return nullptr;
  }

  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<identify::Behaviour> identify;
  std::shared_ptr<request_response::Behaviour> requests;
  std::shared_ptr<dcutr::Behaviour> holepunch;
  // pump fills these vectors and the test body reads them, both from within io.run() on one
  // thread, so they need no lock.
  std::vector<SwarmEvent> swarm_events;
  std::vector<ConnectionId> request_connections;
  std::vector<dcutr::UpgradeSucceeded> succeeded;
  std::vector<dcutr::UpgradeFailed> failed;
};

// A loopback port nothing listens on (bound once, then let go).
Multiaddr closed_port() {
  asio::io_context io;
  // Port 0 lets the system choose a free port. The number has to be read before close, since a
  // closed acceptor has no local endpoint to ask for. This local io_context is never run; the
  // acceptor just needs one to exist.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return addr("/ip4/127.0.0.1/tcp/" + std::to_string(port));
}

// ---- the exchange between two of our hosts ----

// A reaches B through the relay. Both learned from a third host (which
// they dialed from their listen ports) where they can be reached, so B
// starts the exchange and the two end up connected directly; requests then
// take the direct connection.
TEST(Dcutr, RelayedConnectionIsUpgradedAndRequestsGoDirect) {
  asio::io_context io;
  FakeRelay relay(make_keypair().peer_id());
  // B would reach A at A's loopback listen address without any hole punch.
  auto punch_only = loopback_config();
  // A zero wait on B alone is enough, because B is the side reached through the relay and so the
  // one that decides between a direct dial and an exchange.
  punch_only.direct_dial_wait = {};
  Node a(io, relay);
  Node b(io, relay, punch_only);
  Node observer(io, relay);
  run(io, [&]() -> Task<void> {
    // Candidate addresses carry no peer id, so it is taken off here for the comparison below to
    // match.
    const Multiaddr a_listens = a.listen_tcp().without_peer_id();
    const Multiaddr b_listens = b.listen_tcp().without_peer_id();
    b.listen_relay(relay);
    const Multiaddr observer_address = observer.listen_tcp();
    auto seen_a = co_await a.swarm->dial(std::nullopt, just(observer_address));
    auto seen_b = co_await b.swarm->dial(std::nullopt, just(observer_address));
    CO_ASSERT_TRUE(seen_a && seen_b);
    // Port reuse: the observer saw each at its listen address.
    CO_ASSERT_TRUE(co_await eventually([&] {
      return a.holepunch->candidate_addresses() == just(a_listens) &&
             b.holepunch->candidate_addresses() == just(b_listens);
    }));

    // This dial sets off B's exchange, so it must come after both hosts have learned an address.
    // Without one, B would give up with "no public address of ours" instead of punching.
    auto relayed = co_await a.swarm->dial(std::nullopt, just(relay.circuit_to(b.id())));
    CO_ASSERT_TRUE(relayed) << relayed.error();
    EXPECT_TRUE((*relayed)->is_relayed());
    CO_ASSERT_TRUE(co_await eventually([&] {
      return a.succeeded.size() == 1 && b.succeeded.size() == 1;
    })) << (b.failed.empty() ? "" : b.failed[0].error);
    EXPECT_TRUE(a.failed.empty());
    EXPECT_TRUE(b.failed.empty());
    auto a_direct = a.direct_to(b.id());
    auto b_direct = b.direct_to(a.id());
    CO_ASSERT_TRUE(a_direct && b_direct);
    EXPECT_EQ(a.succeeded[0].peer, b.id());
    EXPECT_EQ(b.succeeded[0].peer, a.id());
    // The event has to name the same relayed connection the dial returned, so a caller can tie the
    // upgrade to the connection it started from.
    EXPECT_EQ(a.succeeded[0].relayed_connection, (*relayed)->id());
    // The relayed connection is left to idle out.
    EXPECT_FALSE((*relayed)->is_closed());

    // New requests prefer the direct connection, both ways.
    EXPECT_EQ(a.swarm->preferred_connection(b.id()), a_direct);
    CO_ASSERT_TRUE(a.requests->send_request(b.id(), Bytes(1, 1)).has_value());
    CO_ASSERT_TRUE(b.requests->send_request(a.id(), Bytes(1, 2)).has_value());
    CO_ASSERT_TRUE(co_await eventually(
        [&] { return b.request_connections.size() == 1 && a.request_connections.size() == 1; }));
    // Ids are matched on the receiving side: each host compares what its pump recorded with its
    // own end of the direct connection.
    EXPECT_EQ(b.request_connections[0], b_direct->id());
    EXPECT_EQ(a.request_connections[0], a_direct->id());
  });
}

// A peer that listens on a public address is dialed directly, without
// any exchange.
TEST(Dcutr, PeerWithAPublicListenAddressIsDialedDirectly) {
  asio::io_context io;
  FakeRelay relay(make_keypair().peer_id());
  Node a(io, relay);
  Node b(io, relay);
  run(io, [&]() -> Task<void> {
    // A must be listening before the relayed dial so that B can learn the address. B keeps the
    // default direct_dial_wait, unlike the test above, and that wait is what gives it the chance
    // to dial A without an exchange.
    a.listen_tcp();
    b.listen_relay(relay);
    auto relayed = co_await a.swarm->dial(std::nullopt, just(relay.circuit_to(b.id())));
    CO_ASSERT_TRUE(relayed);
    CO_ASSERT_TRUE(co_await eventually([&] { return b.succeeded.size() == 1; }))
        << (b.failed.empty() ? "" : b.failed[0].error);
    auto b_direct = b.direct_to(a.id());
    CO_ASSERT_TRUE(b_direct);
    EXPECT_EQ(b.succeeded[0].direct_connection, b_direct->id());
    // Outbound as B sees it: B dialed A, rather than A reaching B.
    EXPECT_EQ(b_direct->direction(), Direction::Outbound);
    // A was never asked for an exchange.
    co_await testing::sleep_for(std::chrono::milliseconds(100));
    // An event that should not happen can't be waited for with eventually, so the fixed pause
    // gives a stray one time to show up before this check.
    EXPECT_TRUE(a.succeeded.empty() && a.failed.empty());
  });
}

TEST(Dcutr, UnreachableAddressesFailAfterTheRetries) {
  asio::io_context io;
  FakeRelay relay(make_keypair().peer_id());
  Node a(io, relay);
  Node b(io, relay);
  run(io, [&]() -> Task<void> {
    // Addresses nobody answers at, as a NAT that never opens would give.
    a.swarm->add_external_address(closed_port());
    // B needs an address to offer even though nobody answers there; with none it would fail before
    // the first attempt.
    b.swarm->add_external_address(closed_port());
    b.listen_relay(relay);
    auto relayed = co_await a.swarm->dial(std::nullopt, just(relay.circuit_to(b.id())));
    CO_ASSERT_TRUE(relayed) << relayed.error();
    CO_ASSERT_TRUE(
        co_await eventually([&] { return b.failed.size() == 1 && a.failed.size() == 1; }));
    // The 3 is max_attempts at its default, which loopback_config leaves alone. Changing that
    // default means changing this text here and in the test of exchanges per connection.
    EXPECT_NE(b.failed[0].error.find("after 3 attempts"), std::string::npos) << b.failed[0].error;
    EXPECT_NE(a.failed[0].error.find("after 3 attempts"), std::string::npos) << a.failed[0].error;
    EXPECT_EQ(b.failed[0].relayed_connection, b.swarm->connections(a.id()).at(0)->id());
    EXPECT_TRUE(a.succeeded.empty());
    EXPECT_TRUE(b.succeeded.empty());
    EXPECT_EQ(a.direct_to(b.id()), nullptr);
    EXPECT_FALSE((*relayed)->is_closed());
    // The failure events may come before the last bookkeeping is done, so active() is polled
    // rather than checked once.
    EXPECT_TRUE(co_await eventually(
        [&] { return a.holepunch->active() == 0 && b.holepunch->active() == 0; }));
  });
}

TEST(Dcutr, NothingToOfferEndsAtOnceAndDirectPeersAreLeftAlone) {
  asio::io_context io;
  FakeRelay relay(make_keypair().peer_id());
  Node a(io, relay);
  Node b(io, relay);
  run(io, [&]() -> Task<void> {
    b.listen_relay(relay);
    // B knows no public address of its own.
    a.swarm->add_external_address(closed_port());
    auto relayed = co_await a.swarm->dial(std::nullopt, just(relay.circuit_to(b.id())));
    CO_ASSERT_TRUE(relayed);
    CO_ASSERT_TRUE(co_await eventually([&] { return b.failed.size() == 1; }));
    // A does have an address to offer, so the failure can only come from B's own lack of one.
    EXPECT_NE(b.failed[0].error.find("no public address of ours"), std::string::npos);

    // Already directly connected: a new relayed connection needs no punch.
    Node c(io, relay);
    // These two Nodes live in the body's coroutine frame and go away when it returns. That works
    // because run stops io straight afterwards, so their pumps are not resumed on destroyed
    // objects.
    Node d(io, relay);
    d.listen_relay(relay);
    // The direct connection must exist first: d looks for one when the relayed connection arrives,
    // and finding it is what keeps the hole punch from starting.
    auto direct = co_await c.swarm->dial(std::nullopt, just(d.listen_tcp()));
    CO_ASSERT_TRUE(direct);
    auto relayed_too = co_await c.swarm->dial(std::nullopt, just(relay.circuit_to(d.id())));
    CO_ASSERT_TRUE(relayed_too);
    co_await testing::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(d.failed.empty() && d.succeeded.empty() && d.holepunch->active() == 0);
  });
}

// Some peer's identify record, saying it sees us at observed.
PeerIdentified seen_at(const Multiaddr& observed) {
  // Each call makes up a new peer id, so repeated reports count as coming from different peers.
  return PeerIdentified{make_keypair().peer_id(), 0, "", "", {}, {}, observed};
}

// What peers say they see us at is kept, newest first, up to the bound,
// and offered after the external addresses; relayed and private ones are
// not kept at all.
TEST(Dcutr, ObservedAddressesAreBoundedAndNewestFirst) {
  // io is never run in this test, so reports must take effect within the call itself for the final
  // comparison to see them.
  asio::io_context io;
  FakeRelay relay(make_keypair().peer_id());
  auto config = loopback_config();
  config.max_observed_addresses = 3;
  Node a(io, relay, config);
  a.swarm->add_external_address(addr("/ip4/9.9.9.9/tcp/1"));
  const char* seen[] = {"/ip4/1.1.1.1/tcp/1", "/ip4/1.1.1.2/tcp/1", "/ip4/10.0.0.1/tcp/1",
                        "/ip4/1.1.1.3/tcp/1", "/ip4/1.1.1.4/tcp/1", "/ip4/1.1.1.2/tcp/1"};
  for (const char* text : seen) {
    a.swarm->report_peer_identified(seen_at(addr(text)));
  }
  // Reported last on purpose: if the circuit address were kept, it would head the list and push
  // out 1.1.1.3.
  a.swarm->report_peer_identified(seen_at(relay.circuit()));
  const std::vector<Multiaddr> expected{addr("/ip4/9.9.9.9/tcp/1"), addr("/ip4/1.1.1.2/tcp/1"),
                                        addr("/ip4/1.1.1.4/tcp/1"), addr("/ip4/1.1.1.3/tcp/1")};
  EXPECT_EQ(a.holepunch->candidate_addresses(), expected);
}

// ---- peers that break the rules ----

struct Misbehaviour {
  const char* name;
  Bytes bytes;  // written where a CONNECT is due; then the peer falls silent
};

std::vector<Misbehaviour> misbehaviours() {
  // Only the length prefix is too big; 16 bytes follow it, not the promised body. A reader has to
  // refuse on the prefix, before waiting for the rest.
  Bytes oversized;
  varint::append(oversized, dcutr::kMaxMessageLen + 1);
  oversized.resize(oversized.size() + 16, 0);
  dcutr::HolePunch private_only;
  private_only.addresses = {addr("/ip4/10.0.0.1/tcp/4001"), addr("/ip4/192.168.0.1/tcp/4001")};
  dcutr::HolePunch sync;
  sync.type = dcutr::MessageType::Sync;
  // The malformed entry is framed correctly, so it gets past the length prefix and fails in
  // decode, where an address of ten bytes is announced and none follow. The private addresses
  // decode well, but is_usable refuses both even with loopback allowed. Silence sends nothing, so
  // only exchange_timeout can end it.
  return {
      {"oversized", oversized},
      {"malformed", length_prefixed(hex_bytes("0864120a"))},
      {"sync instead of connect", length_prefixed(dcutr::encode(sync))},
      {"no public address", length_prefixed(dcutr::encode(private_only))},
      {"silence", {}},
  };
}

dcutr::Config impatient() {
  auto config = loopback_config();
  // The silent peer is noticed only when this runs out, so a short value keeps that case quick.
  config.exchange_timeout = std::chrono::milliseconds(300);
  // The misbehaving peers run no identify.
  config.direct_dial_wait = {};
  return config;
}

// A peer we reached through the relay starts an exchange and breaks it:
// the exchange ends with UpgradeFailed, the relayed connection stays.
TEST(Dcutr, AnsweringSideEndsABrokenExchange) {
  for (const auto& m : misbehaviours()) {
    SCOPED_TRACE(m.name);
    // Each case gets its own io_context and hosts: run leaves the old context stopped, and the
    // failure counts must start from zero.
    asio::io_context io;
    FakeRelay relay(make_keypair().peer_id());
    Node a(io, relay, impatient());
    auto hostile = testing::make_swarm(io);
    relay.add_to(*hostile);
    ASSERT_TRUE(hostile->listen(relay.circuit()));
    run(io, [&]() -> Task<void> {
      auto relayed =
          co_await a.swarm->dial(std::nullopt, just(relay.circuit_to(hostile->local_peer_id())));
      CO_ASSERT_TRUE(relayed);
      // The same relayed connection from the other end. The stream is opened there because the
      // host that was reached is the one that starts the exchange.
      auto theirs = hostile->connections(a.id()).at(0);
      auto stream = co_await hostile->open_stream(theirs, kDcutrProtocols);
      CO_ASSERT_TRUE(stream) << stream.error();
      if (!m.bytes.empty()) {
        auto sent = co_await stream->stream->write(m.bytes);
        EXPECT_TRUE(sent);
      }
      CO_ASSERT_TRUE(co_await eventually([&] { return a.failed.size() == 1; }));
      EXPECT_EQ(a.failed[0].peer, hostile->local_peer_id());
      // The stream was reset; the connection carries on.
      std::uint8_t byte[1];
      auto read = co_await stream->stream->read_some(byte);
      // An error and a read of zero bytes both pass; only data would mean that A had answered.
      EXPECT_FALSE(read && *read > 0);
      EXPECT_FALSE((*relayed)->is_closed());
      EXPECT_EQ(a.holepunch->active(), 0u);
    });
  }
}

// We start the exchange with a peer that reached us through the relay,
// and it answers with rubbish: UpgradeFailed, no retry, connection stays.
TEST(Dcutr, StartingSideEndsABrokenExchange) {
  for (const auto& m : misbehaviours()) {
    SCOPED_TRACE(m.name);
    asio::io_context io;
    FakeRelay relay(make_keypair().peer_id());
    Node b(io, relay, impatient());
    // B needs something to offer, or it would fail before opening a stream and the scripted peer
    // would never be asked.
    b.swarm->add_external_address(closed_port());
    b.listen_relay(relay);
    auto hostile = testing::make_swarm(io);
    relay.add_to(*hostile);
    int exchanges = 0;
    hostile->add_behaviour(std::make_shared<testing::Scripted>(
        std::string(dcutr::kProtocolId),
        [&](std::shared_ptr<Connection>, NegotiatedStream stream) -> Task<void> {
          ++exchanges;
          // Reading B's CONNECT first puts the bad bytes exactly where its answer is due.
          auto connect = co_await read_length_prefixed(*stream.stream, dcutr::kMaxMessageLen);
          EXPECT_TRUE(connect);
          if (!m.bytes.empty()) co_await stream.stream->write(m.bytes);
          co_await testing::hold(std::move(stream));
        }));
    run(io, [&]() -> Task<void> {
      auto relayed = co_await hostile->dial(std::nullopt, just(relay.circuit_to(b.id())));
      CO_ASSERT_TRUE(relayed);
      CO_ASSERT_TRUE(co_await eventually([&] { return b.failed.size() == 1; }));
      EXPECT_NE(b.failed[0].error.find("exchange failed"), std::string::npos) << b.failed[0].error;
      co_await testing::sleep_for(std::chrono::milliseconds(100));
      // The pause above leaves time for a retry that must not come. Addresses that can't be
      // reached earn further attempts, but a peer that breaks the exchange gets just this one.
      EXPECT_EQ(exchanges, 1);
      EXPECT_FALSE((*relayed)->is_closed());
      EXPECT_EQ(b.holepunch->active(), 0u);
    });
  }
}

// Hole punches under way at once are bounded: past the bound a relayed
// connection stays on the relay (reported as failed) without an exchange.
TEST(Dcutr, ConcurrentHolePunchesAreBounded) {
  asio::io_context io;
  FakeRelay relay(make_keypair().peer_id());
  auto config = impatient();
  // The first exchange must still be open when the second peer arrives. With the 300 ms from
  // impatient it could time out, freeing the slot and adding a failure of its own.
  config.exchange_timeout = std::chrono::seconds(5);
  config.max_concurrent = 1;
  Node b(io, relay, config);
  b.swarm->add_external_address(closed_port());
  b.listen_relay(relay);
  int exchanges = 0;
  // Makes a peer that accepts the protocol's stream, counts it and never answers, so it occupies a
  // slot until the timeout.
  auto silent = [&] {
    auto swarm = testing::make_swarm(io);
    relay.add_to(*swarm);
    swarm->add_behaviour(std::make_shared<testing::Scripted>(
        std::string(dcutr::kProtocolId),
        [&](std::shared_ptr<Connection>, NegotiatedStream stream) -> Task<void> {
          ++exchanges;
          co_await testing::hold(std::move(stream));
        }));
    return swarm;
  };
  auto first = silent();
  auto second = silent();
  run(io, [&]() -> Task<void> {
    auto one = co_await first->dial(std::nullopt, just(relay.circuit_to(b.id())));
    CO_ASSERT_TRUE(one);
    // The second peer may dial only once the first holds the single slot; otherwise either of them
    // could be the one turned away.
    CO_ASSERT_TRUE(co_await eventually([&] { return exchanges == 1; }));
    auto two = co_await second->dial(std::nullopt, just(relay.circuit_to(b.id())));
    CO_ASSERT_TRUE(two);
    CO_ASSERT_TRUE(co_await eventually([&] { return b.failed.size() == 1; }));
    EXPECT_EQ(b.failed[0].peer, second->local_peer_id());
    EXPECT_NE(b.failed[0].error.find("too many"), std::string::npos) << b.failed[0].error;
    EXPECT_EQ(exchanges, 1);
    // The one still active is the first: turning the second away neither took a slot nor ended the
    // exchange under way.
    EXPECT_EQ(b.holepunch->active(), 1u);
  });
}

// A peer gets one exchange at a time and max_attempts per relayed
// connection; further streams are reset unanswered.
TEST(Dcutr, ExchangesPerConnectionAreBounded) {
  asio::io_context io;
  FakeRelay relay(make_keypair().peer_id());
  auto config = loopback_config();
  config.peer_dial_wait = std::chrono::milliseconds(50);
  Node a(io, relay, config);
  // A answers a CONNECT with its own addresses, so it needs one. Nothing listens there, and each
  // attempt therefore ends in failure.
  a.swarm->add_external_address(closed_port());
  auto hostile = testing::make_swarm(io);
  relay.add_to(*hostile);
  ASSERT_TRUE(hostile->listen(relay.circuit()));
  run(io, [&]() -> Task<void> {
    auto relayed =
        co_await a.swarm->dial(std::nullopt, just(relay.circuit_to(hostile->local_peer_id())));
    CO_ASSERT_TRUE(relayed);
    auto theirs = hostile->connections(a.id()).at(0);
    dcutr::HolePunch connect;
    connect.addresses = just(closed_port());
    dcutr::HolePunch sync;
    sync.type = dcutr::MessageType::Sync;
    const Bytes connect_bytes = length_prefixed(dcutr::encode(connect));
    const Bytes sync_bytes = length_prefixed(dcutr::encode(sync));
    // The bound comes from a default Config because this test's config leaves max_attempts
    // unchanged.
    for (std::size_t round = 0; round < dcutr::Config{}.max_attempts; ++round) {
      auto negotiated = co_await hostile->open_stream(theirs, kDcutrProtocols);
      CO_ASSERT_TRUE(negotiated);
      CO_ASSERT_TRUE(co_await negotiated->stream->write(connect_bytes));
      // A's reply has to arrive before SYNC is sent; the three messages go CONNECT, CONNECT, SYNC.
      auto reply = co_await read_length_prefixed(*negotiated->stream, dcutr::kMaxMessageLen);
      CO_ASSERT_TRUE(reply);
      // While this exchange is open, a second one is refused.
      if (round == 0) {
        // The refusal may show up as a failed open or as a stream that yields no data, and both
        // are accepted. It must not use up an attempt either, since the later rounds still expect
        // a reply each.
        auto second = co_await hostile->open_stream(theirs, kDcutrProtocols);
        if (second) {
          co_await second->stream->write(connect_bytes);
          std::uint8_t byte[1];
          auto read = co_await second->stream->read_some(byte);
          EXPECT_FALSE(read && *read > 0);
        }
      }
      CO_ASSERT_TRUE(co_await negotiated->stream->write(sync_bytes));
      co_await negotiated->stream->close_write();
      // Wait for this attempt's dial and wait to end before the next.
      CO_ASSERT_TRUE(co_await eventually([&] { return a.holepunch->active() == 0; }));
    }
    // One failure covers the whole connection, reported after the last attempt rather than once
    // per round.
    CO_ASSERT_TRUE(co_await eventually([&] { return a.failed.size() == 1; }));
    EXPECT_NE(a.failed[0].error.find("after 3 attempts"), std::string::npos) << a.failed[0].error;
    // The attempts are spent and no exchange is open, so only the limit per connection can refuse
    // this stream.
    auto extra = co_await hostile->open_stream(theirs, kDcutrProtocols);
    if (extra) {
      co_await extra->stream->write(connect_bytes);
      std::uint8_t byte[1];
      auto read = co_await extra->stream->read_some(byte);
      EXPECT_FALSE(read && *read > 0);
    }
    EXPECT_FALSE((*relayed)->is_closed());
  });
}

}  // namespace
}  // namespace tavoku::p2p
