// Circuit relay v2 with three hosts on loopback: a relay (A), a peer that
// listens through it (B) and a peer that dials B through it (C); and peers
// that ask the relay, or B, for what they must not get.

#include <gtest/gtest.h>

#include "../src/protocols/relay/relay_io.hpp"
#include "hostile_peer.hpp"
#include "tavoku/core/random.hpp"
#include "tavoku/p2p/multiformats/varint.hpp"
#include "tavoku/p2p/protocols/identify.hpp"
#include "tavoku/p2p/protocols/ping.hpp"
#include "tavoku/p2p/protocols/relay/relay_client.hpp"
#include "tavoku/p2p/protocols/relay/relay_server.hpp"
#include "tavoku/p2p/protocols/request_response.hpp"

namespace tavoku::p2p::relay {
namespace {

using namespace p2p::testing;
using core::Bytes;

// The 4 MiB request cap is far above the largest payload used here, 200 KiB, so a request that
// fails was stopped by the circuit and not by this protocol's own limit.
request_response::Config request_config() {
  request_response::Config c;
  c.protocol = "/test/rr/1.0.0";
  c.max_request_bytes = 4 * 1024 * 1024;
  return c;
}

using HostEvent = std::variant<SwarmEvent, identify::Event, request_response::Event, Event>;

// Answers at compile time whether the variant V has T among its alternatives. std::get_if does not
// compile for a type the variant lacks, so all() has to ask this before it looks.
template <class T, class V>
struct Holds : std::false_type {};
template <class T, class... Ts>
struct Holds<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

// The default is an ordinary peer: a relay client and no server. An empty server option means that
// the host never relays for others.
struct Options {
  std::optional<RelayServerConfig> server;
  bool client = true;
  RelayClientConfig client_config;
  SwarmConfig swarm;
};

// One host: TCP, identify, ping, requests answered with the empty
// response, and the relay server and/or client; every event recorded.
struct Host {
  Host(asio::io_context& io, Options options = {}) {
    swarm = make_swarm(io, options.swarm);
    identify = std::make_shared<identify::Behaviour>();
    ping = std::make_shared<ping::Behaviour>();
    requests = std::make_shared<request_response::Behaviour>(request_config());
    swarm->add_behaviour(identify);
    swarm->add_behaviour(ping);
    swarm->add_behaviour(requests);
    if (options.server) {
      server = std::make_shared<RelayServer>(*options.server);
      swarm->add_behaviour(server);
    }
    // The client is both a behaviour and the source of the circuit transport. Without that
    // transport the swarm could neither listen on nor dial a /p2p-circuit address.
    if (options.client) {
      client = std::make_shared<RelayClient>(options.client_config);
      swarm->add_behaviour(client);
      swarm->add_transport(client->transport());
    }
    asio::co_spawn(io, pump(), asio::detached);
  }

  // Polls the sources in a fixed order, one event per turn, and waits on the swarm only when all
  // of them are empty. The events vector therefore holds them in the order they were drained,
  // which across sources need not be the order in which they happened.
  Task<void> pump() {
    auto s = swarm;
    auto id = identify;
    auto rr = requests;
    // Null on a host built without a client, which is why the poll below tests it first.
    auto relay = client;
    for (;;) {
      if (auto e = s->poll_event()) {
        events.push_back(std::move(*e));
      } else if (auto i = id->poll_event()) {
        events.push_back(std::move(*i));
      } else if (auto r = rr->poll_event()) {
        if (auto* request = std::get_if<request_response::InboundRequest>(&*r)) {
          // Has to come before the move below, since request points into *r. No co_await lies
          // between answering and recording, so by the time the requester reads the response the
          // request is in events.
          request->channel.respond({});
        }
        events.push_back(std::move(*r));
      } else if (auto c = relay ? relay->poll_event() : std::nullopt) {
        events.push_back(std::move(*c));
      } else {
        co_await s->wait_for_events();
      }
    }
  }

  // Collects the recorded events of type T, oldest first, by looking inside each of the nested
  // variants. The pointers lead into the events vector, and the pump may reallocate it whenever it
  // runs, so use them before the next co_await and call all() again afterwards.
  template <class T>
  std::vector<const T*> all() const {
    std::vector<const T*> out;
    for (const auto& e : events) {
      std::visit(
          [&](const auto& inner) {
            if constexpr (Holds<T, std::decay_t<decltype(inner)>>::value) {
              if (const auto* v = std::get_if<T>(&inner)) out.push_back(v);
            }
          },
          e);
    }
    return out;
  }

  const PeerId& id() const { return swarm->local_peer_id(); }

  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<identify::Behaviour> identify;
  std::shared_ptr<ping::Behaviour> ping;
  std::shared_ptr<request_response::Behaviour> requests;
  std::shared_ptr<RelayServer> server;
  std::shared_ptr<RelayClient> client;
  std::vector<HostEvent> events;
};

// A pure relay: it serves reservations and circuits but has no client, so it cannot itself listen
// or dial through another relay.
Options relay_options(RelayServerConfig config = {}) {
  Options o;
  o.server = config;
  o.client = false;
  return o;
}

// The relay address must already end in the relay's peer id, because a circuit address without one
// is not accepted. The result names no target; append a peer id with with_peer_id to dial someone
// through it.
Multiaddr circuit(const Multiaddr& relay) {
  return *Multiaddr::parse(relay.to_string() + "/p2p-circuit");
}

bool has_address(const std::vector<Multiaddr>& list, const Multiaddr& address) {
  return std::find(list.begin(), list.end(), address) != list.end();
}

// Sends one hop message (or raw bytes) on a new stream and reads the answer.
Task<Result<HopMessage>> hop_exchange(Swarm& swarm, std::shared_ptr<Connection> connection,
                                      Bytes raw) {
  // Takes raw bytes, so that tests can send what the encoder would never produce. Each call opens
  // its own stream, and failures to open or write are passed on as they are.
  const auto protocols = just(kHopProtocolId);
  auto stream = co_await swarm.open_stream(connection, protocols);
  if (!stream) co_return std::unexpected(stream.error());
  if (auto sent = co_await stream->stream->write(raw); !sent)
    co_return std::unexpected(sent.error());
  // Two layers of result: the outer one is empty when nothing arrived within kPrompt, the inner
  // one holds either the message or the reason the read failed.
  auto reply = co_await within(read_hop(*stream->stream), kPrompt);
  if (!reply) co_return fail(Errc::Timeout, "no answer");
  co_return std::move(*reply);
}

// Messages travel with a length prefix. Tests of malformed input build the prefix themselves
// instead of going through here.
Bytes framed(const HopMessage& message) {
  return length_prefixed(encode(message));
}

// A default HopMessage has the type reserve and no other field, which is the whole request.
HopMessage reserve_message() {
  return HopMessage{};
}

HopMessage connect_message(const PeerId& target) {
  HopMessage m;
  m.type = HopMessage::Type::Connect;
  m.peer = Peer{target, {}};
  return m;
}

// A failed exchange and an answer without a status both give nullopt, so comparing with an
// expected status also covers the case of no answer.
std::optional<Status> status_of(const Result<HopMessage>& reply) {
  if (!reply || !reply->status) return std::nullopt;
  return *reply->status;
}

// B listens through A; returns the circuit address once B reports it.
Task<std::optional<Multiaddr>> listen_through(Host& b, const Multiaddr& relay) {
  // Success from listen means just that the attempt has started. The address can be used once the
  // NewListenAddr event names it, because by then the relay has granted the reservation.
  const Multiaddr address = circuit(relay);
  auto listening = b.swarm->listen(address);
  EXPECT_TRUE(listening) << listening.error();
  if (!listening) co_return std::nullopt;
  // The reservation is made in the background: nothing to report yet.
  EXPECT_TRUE(listening->empty());
  const bool reported = co_await eventually([&] {
    for (const auto* e : b.all<NewListenAddr>())
      if (e->address == address) return true;
    return false;
  });
  if (!reported) co_return std::nullopt;
  co_return address;
}

// Follows one circuit through its whole life: reservation, dial, traffic, events at both ends, and
// the relay's shutdown. The later checks build on the earlier ones, so a failed CO_ASSERT ends the
// coroutine there.
TEST(RelayCircuit, ListenerReservesAndDialerReachesItThroughTheRelay) {
  asio::io_context io;
  Host a(io, relay_options());
  Host b(io);
  Host c(io);
  run(io, [&]() -> Task<void> {
    const Multiaddr relay = listen_local(*a.swarm);
    auto listen_address = co_await listen_through(b, relay);
    CO_ASSERT_TRUE(listen_address);
    EXPECT_TRUE(has_address(b.swarm->listen_addresses(), *listen_address));
    CO_ASSERT_TRUE(b.all<ReservationAccepted>().size() == 1);
    const auto& accepted = *b.all<ReservationAccepted>().front();
    EXPECT_EQ(accepted.relay, a.id());
    EXPECT_FALSE(accepted.renewal);
    // The server's default limits, since relay_options was given no config: 600 seconds and 256
    // MiB per circuit.
    EXPECT_EQ(accepted.limit, std::optional(Limit{600, 256ull * 1024 * 1024}));
    EXPECT_EQ(a.server->reservation_count(), 1u);

    // The listen address ends in /p2p-circuit. B's id behind it turns it into an address that can
    // be dialed.
    const Multiaddr target = listen_address->with_peer_id(b.id());
    auto connection = co_await c.swarm->dial(std::nullopt, just(target));
    CO_ASSERT_TRUE(connection) << connection.error();
    EXPECT_EQ((*connection)->peer(), b.id());
    EXPECT_TRUE((*connection)->is_relayed());
    EXPECT_TRUE((*connection)->is_limited());
    EXPECT_EQ((*connection)->remote_address(), *listen_address);
    EXPECT_EQ(a.server->circuit_count(), 1u);

    // Identify, ping and a request run over the circuit, both ends.
    EXPECT_TRUE(co_await eventually([&] {
      for (const auto* r : b.all<identify::Received>())
        if (r->peer == c.id()) return true;
      return false;
    }));
    auto rtt = co_await c.ping->ping(*connection);
    EXPECT_TRUE(rtt) << rtt.error();
    // Random bytes over 100 KiB, so that lost, repeated or reordered pieces would show in the
    // comparison at B.
    Bytes payload(100 * 1024);
    core::random_bytes(payload);
    auto ack = co_await c.requests->request(*connection, payload);
    EXPECT_TRUE(ack && ack->empty());
    CO_ASSERT_TRUE(b.all<request_response::InboundRequest>().size() == 1);
    EXPECT_EQ(b.all<request_response::InboundRequest>()[0]->data, payload);

    // Each side saw a relayed connection and says so in its events.
    EXPECT_TRUE(co_await eventually([&] {
      return !b.all<InboundCircuitEstablished>().empty() &&
             !c.all<OutboundCircuitEstablished>().empty();
    }));
    EXPECT_EQ(b.all<InboundCircuitEstablished>()[0]->source, c.id());
    EXPECT_EQ(b.all<InboundCircuitEstablished>()[0]->relay, a.id());
    EXPECT_EQ(c.all<OutboundCircuitEstablished>()[0]->target, b.id());
    // B also has a direct connection, the one to A, so the check needs both C's id and the relayed
    // flag.
    bool relayed_at_b = false;
    for (const auto* e : b.all<ConnectionEstablished>())
      relayed_at_b |= e->peer == c.id() && e->relayed;
    EXPECT_TRUE(relayed_at_b);

    // The relay goes away: B's circuit address expires and the listener ends.
    a.swarm->shutdown();
    EXPECT_TRUE(co_await eventually([&] {
      for (const auto* e : b.all<ExpiredListenAddr>())
        if (e->address == *listen_address) return true;
      return false;
    }));
    EXPECT_FALSE(has_address(b.swarm->listen_addresses(), *listen_address));
    EXPECT_FALSE(b.client->has_reservation(a.id()));
    EXPECT_FALSE(b.all<ReservationFailed>().empty());
  });
}

TEST(RelayCircuit, DialsARelayNamedOnlyByIdThroughItsDirectAddresses) {
  asio::io_context io;
  Host a(io, relay_options());
  Host b(io);
  Host d(io);
  Host e(io);
  run(io, [&]() -> Task<void> {
    const Multiaddr relay = listen_local(*a.swarm);
    auto listen_address = co_await listen_through(b, relay);
    CO_ASSERT_TRUE(listen_address);
    // Carries no transport address for A, so the dialer has to find one among the addresses it
    // knows for that id.
    const Multiaddr short_form =
        *Multiaddr::parse("/p2p/" + a.id().to_text() + "/p2p-circuit/p2p/" + b.id().to_text());
    // D knows where A is; E only knows A through a relay, which is no way
    // to reach a relay.
    d.swarm->add_known_addresses(a.id(), just(relay.without_peer_id()));
    // This address of A leads through A itself, so following it would need the very connection
    // that is being sought.
    e.swarm->add_known_addresses(a.id(), just(*listen_address));
    auto through = co_await d.swarm->dial(std::nullopt, just(short_form));
    EXPECT_TRUE(through) << through.error();
    auto refused = co_await e.swarm->dial(std::nullopt, just(short_form));
    EXPECT_FALSE(refused);
    // The attempt must not leave a connection to A behind either.
    EXPECT_FALSE(e.swarm->is_connected(a.id()));
  });
}

// Runs a reservation of 2 seconds against idle timeouts of 300 ms on both ends. Either side would
// drop the quiet connection between renewals if the reservation did not hold it open.
TEST(RelayCircuit, RenewsTheReservationBeforeItExpiresAndKeepsTheRelayConnection) {
  asio::io_context io;
  RelayServerConfig quick;
  quick.reservation_ttl = std::chrono::seconds(2);
  Options idle;
  idle.swarm.idle_timeout = std::chrono::milliseconds(300);
  Options relay = relay_options(quick);
  relay.swarm.idle_timeout = std::chrono::milliseconds(300);
  Host a(io, relay);
  Host b(io, idle);
  run(io, [&]() -> Task<void> {
    auto listen_address = co_await listen_through(b, listen_local(*a.swarm));
    CO_ASSERT_TRUE(listen_address);
    EXPECT_TRUE(co_await eventually([&] {
      const auto accepted = b.all<ReservationAccepted>();
      // The first acceptance is the original reservation, so three of them mean two renewals.
      return accepted.size() >= 3 && accepted.back()->renewal;
    }));
    // Many idle periods passed: the reservation kept its connection open.
    EXPECT_TRUE(b.all<ConnectionClosed>().empty());
    EXPECT_TRUE(b.all<ReservationFailed>().empty());
    // A renewal replaces the peer's entry instead of adding one.
    EXPECT_EQ(a.server->reservation_count(), 1u);
    EXPECT_TRUE(b.client->has_reservation(a.id()));
  });
}

// Each case turns on one limit and leaves the other at zero, which switches it off. The first
// sends 200 KiB through a circuit that allows 64 KiB; the second sends no request and lets the one
// second run out.
TEST(RelayCircuit, CircuitLimitsCutTheCircuit) {
  struct Case {
    const char* name;
    std::uint64_t data;
    std::chrono::seconds duration;
    std::size_t payload;  // a request of this many bytes is sent
  };
  const Case cases[] = {
      {"data limit", 64 * 1024, std::chrono::seconds(0), 200 * 1024},
      {"duration limit", 0, std::chrono::seconds(1), 0},
  };
  for (const auto& c_ : cases) {
    SCOPED_TRACE(c_.name);
    // A fresh io_context and fresh hosts for each case, so no event or count carries over.
    asio::io_context io;
    RelayServerConfig config;
    config.circuit_data_limit = c_.data;
    config.circuit_duration = c_.duration;
    Host a(io, relay_options(config));
    Host b(io);
    Host c(io);
    run(io, [&]() -> Task<void> {
      auto listen_address = co_await listen_through(b, listen_local(*a.swarm));
      CO_ASSERT_TRUE(listen_address);
      auto connection =
          co_await c.swarm->dial(std::nullopt, just(listen_address->with_peer_id(b.id())));
      CO_ASSERT_TRUE(connection) << connection.error();
      if (c_.payload > 0) {
        auto ack = co_await c.requests->request(*connection, Bytes(c_.payload, 0x55));
        // The circuit is cut partway through the request, so no response can come back.
        EXPECT_FALSE(ack);
      }
      EXPECT_TRUE(co_await eventually([&] { return (*connection)->is_closed(); }));
      // The relay must give up its own record too, or a cut circuit would go on counting against
      // the limits.
      EXPECT_TRUE(co_await eventually([&] { return a.server->circuit_count() == 0; }));
      // A request that was cut short is never handed up as if it were complete.
      EXPECT_TRUE(b.all<request_response::InboundRequest>().empty());
      // The reservation outlives the circuit: C can come again.
      auto again = co_await c.swarm->dial(std::nullopt, just(listen_address->with_peer_id(b.id())));
      EXPECT_TRUE(again) << again.error();
    });
  }
}

TEST(RelayCircuit, ThrottledCircuitStillCarriesEverything) {
  asio::io_context io;
  RelayServerConfig config;
  // At 128 KiB a second, the 150 KiB payload is more than one second's worth. Throttling may delay
  // the bytes but must neither drop them nor close the circuit.
  config.circuit_bytes_per_second = 128 * 1024;
  Host a(io, relay_options(config));
  Host b(io);
  Host c(io);
  run(io, [&]() -> Task<void> {
    auto listen_address = co_await listen_through(b, listen_local(*a.swarm));
    CO_ASSERT_TRUE(listen_address);
    auto connection =
        co_await c.swarm->dial(std::nullopt, just(listen_address->with_peer_id(b.id())));
    CO_ASSERT_TRUE(connection) << connection.error();
    Bytes payload(150 * 1024);
    core::random_bytes(payload);
    auto ack = co_await c.requests->request(*connection, payload);
    EXPECT_TRUE(ack) << ack.error();
    CO_ASSERT_TRUE(b.all<request_response::InboundRequest>().size() == 1);
    EXPECT_EQ(b.all<request_response::InboundRequest>()[0]->data, payload);
  });
}

// One relay with two reservation places, one reservation per peer and one circuit per peer. The
// checks share its state and must run in this order.
TEST(RelayServer, RefusesReservationsAndCircuitsOverItsLimitsAndServesTheOthers) {
  asio::io_context io;
  RelayServerConfig config;
  config.max_reservations = 2;
  config.max_reservations_per_peer = 1;
  config.max_circuits_per_peer = 1;
  Host a(io, relay_options(config));
  Host p1(io);
  Host p2(io);
  Host p3(io);
  run(io, [&]() -> Task<void> {
    const Multiaddr relay = listen_local(*a.swarm);
    auto c1 = co_await p1.swarm->dial(std::nullopt, just(relay));
    auto c1_again = co_await p1.swarm->dial(std::nullopt, just(relay));
    auto c2 = co_await p2.swarm->dial(std::nullopt, just(relay));
    auto c3 = co_await p3.swarm->dial(std::nullopt, just(relay));
    CO_ASSERT_TRUE(c1 && c1_again && c2 && c3);
    // The step names the connection as well as the swarm, because a reservation belongs to the
    // connection it was made on.
    struct Step {
      const char* name;
      Swarm* swarm;
      std::shared_ptr<Connection> connection;
      Status expected;
    };
    // p1 and p2 fill both places, so p3 is refused on the total. p1's second connection is refused
    // because the peer already holds its one reservation. The last step succeeds although the
    // relay is full, since renewing on the same connection takes no new place.
    const Step steps[] = {
        {"first of p1", p1.swarm.get(), *c1, Status::Ok},
        {"second connection of p1", p1.swarm.get(), *c1_again, Status::ReservationRefused},
        {"p2", p2.swarm.get(), *c2, Status::Ok},
        {"p3 over the total", p3.swarm.get(), *c3, Status::ReservationRefused},
        {"p1 renews", p1.swarm.get(), *c1, Status::Ok},
    };
    for (const auto& step : steps) {
      auto reply = co_await hop_exchange(*step.swarm, step.connection, framed(reserve_message()));
      EXPECT_EQ(status_of(reply), std::optional(step.expected)) << step.name;
    }
    EXPECT_EQ(a.server->reservation_count(), 2u);

    // p1 leaves: its place is free for p3.
    p1.swarm->disconnect(a.id());
    EXPECT_TRUE(co_await eventually([&] { return a.server->reservation_count() == 1; }));
    // p3's own listener now reserves over the connection it has.
    auto p3_listening = co_await listen_through(p3, relay);
    CO_ASSERT_TRUE(p3_listening);
    EXPECT_EQ(a.server->reservation_count(), 2u);

    // Circuits: p2 may have one to p3 at a time, and none to a peer
    // without a reservation.
    auto no_reservation = co_await hop_exchange(*p2.swarm, *c2, framed(connect_message(p1.id())));
    EXPECT_EQ(status_of(no_reservation), std::optional(Status::NoReservation));
    const Multiaddr to_p3 = circuit(relay).with_peer_id(p3.id());
    auto first = co_await p2.swarm->dial(std::nullopt, just(to_p3));
    CO_ASSERT_TRUE(first) << first.error();
    auto second = co_await p2.swarm->dial(std::nullopt, just(to_p3));
    CO_ASSERT_TRUE(!second);
    // The relay's refusal reaches the dialer by name in the error text, so a caller can tell a
    // limit from an unreachable peer.
    EXPECT_NE(second.error().text().find("RESOURCE_LIMIT_EXCEEDED"), std::string::npos)
        << second.error();
    EXPECT_EQ(a.server->circuit_count(), 1u);
    // The circuit that was granted still works.
    EXPECT_TRUE(co_await p2.ping->ping(*first));
  });
}

// The request is sent by hand rather than through a client listener, so nothing renews it and the
// expiry can be observed.
TEST(RelayServer, HoldsAReservationsConnectionUntilItExpires) {
  asio::io_context io;
  RelayServerConfig short_lived;
  short_lived.reservation_ttl = std::chrono::seconds(1);
  Options relay = relay_options(short_lived);
  relay.swarm.idle_timeout = std::chrono::milliseconds(200);
  Host a(io, relay);
  Host p(io);
  run(io, [&]() -> Task<void> {
    auto connection = co_await p.swarm->dial(std::nullopt, just(listen_local(*a.swarm)));
    CO_ASSERT_TRUE(connection);
    auto reply = co_await hop_exchange(*p.swarm, *connection, framed(reserve_message()));
    EXPECT_EQ(status_of(reply), std::optional(Status::Ok));
    // Idle for longer than the relay's idle timeout, yet kept.
    co_await sleep_for(std::chrono::milliseconds(600));
    EXPECT_FALSE((*connection)->is_closed());
    // Never renewed: once it expires the relay lets the connection go.
    EXPECT_TRUE(co_await eventually([&] { return (*connection)->is_closed(); }));
  });
}

TEST(RelayServer, PerAddressLimitCountsPeersBehindOneAddress) {
  asio::io_context io;
  RelayServerConfig config;
  // Every host here dials from loopback, so p1 and p2 are different peers behind one IP. With the
  // limit at 1 the second is refused although the other limits would let it in.
  config.max_reservations_per_ip = 1;
  Host a(io, relay_options(config));
  Host p1(io);
  Host p2(io);
  run(io, [&]() -> Task<void> {
    const Multiaddr relay = listen_local(*a.swarm);
    auto c1 = co_await p1.swarm->dial(std::nullopt, just(relay));
    auto c2 = co_await p2.swarm->dial(std::nullopt, just(relay));
    CO_ASSERT_TRUE(c1 && c2);
    auto first = co_await hop_exchange(*p1.swarm, *c1, framed(reserve_message()));
    auto second = co_await hop_exchange(*p2.swarm, *c2, framed(reserve_message()));
    EXPECT_EQ(status_of(first), std::optional(Status::Ok));
    EXPECT_EQ(status_of(second), std::optional(Status::ReservationRefused));
  });
}

TEST(RelayServer, AnswersMalformedAndUnexpectedHopMessages) {
  asio::io_context io;
  Host a(io, relay_options());
  Host p(io);
  const PeerId stranger = make_keypair().peer_id();
  HopMessage status_message;
  status_message.type = HopMessage::Type::Status;
  status_message.status = Status::Ok;
  HopMessage connect_without_peer;
  connect_without_peer.type = HopMessage::Type::Connect;
  Bytes oversized;
  // A length prefix one above the cap, followed by that many bytes. The body really is as long as
  // announced, so the size is what gets it refused and not a missing tail.
  varint::append(oversized, kMaxMessageLen + 1);
  oversized.resize(oversized.size() + kMaxMessageLen + 1, 0x08);
  struct Case {
    const char* name;
    Bytes raw;
    std::optional<Status> expected;  // nullopt: the stream is reset
  };
  // Bytes that cannot be read, or that lack a required part, count as malformed. A complete
  // message that a client has no business sending, such as a status, is unexpected instead. A
  // well-formed connect for a peer without a reservation gets the ordinary NoReservation.
  const std::vector<Case> cases = {
      {"not protobuf", length_prefixed(Bytes{0x0b, 0x01}), Status::MalformedMessage},
      {"no type", length_prefixed(Bytes{0x28, 0x64}), Status::MalformedMessage},
      {"unknown type", length_prefixed(Bytes{0x08, 0x07}), Status::MalformedMessage},
      {"above the size cap", oversized, Status::MalformedMessage},
      {"status from a client", framed(status_message), Status::UnexpectedMessage},
      {"connect without peer", framed(connect_without_peer), Status::MalformedMessage},
      {"connect to a stranger", framed(connect_message(stranger)), Status::NoReservation},
  };
  run(io, [&]() -> Task<void> {
    auto connection = co_await p.swarm->dial(std::nullopt, just(listen_local(*a.swarm)));
    CO_ASSERT_TRUE(connection);
    // All cases use the same connection with a new stream each, so a bad message may cost its
    // stream but must not disturb the ones after it.
    for (const auto& c : cases) {
      auto reply = co_await hop_exchange(*p.swarm, *connection, c.raw);
      EXPECT_EQ(status_of(reply), c.expected) << c.name;
    }
    // A client that never says anything is dropped after the stream timeout;
    // the connection serves on.
    EXPECT_FALSE((*connection)->is_closed());
    auto fine = co_await hop_exchange(*p.swarm, *connection, framed(reserve_message()));
    EXPECT_EQ(status_of(fine), std::optional(Status::Ok));
  });
}

TEST(RelayServer, RefusesReservationsOverARelayedConnection) {
  asio::io_context io;
  Host a(io, relay_options());
  Options both;
  // The client option stays on by default, so B can hold a reservation with A and also offer its
  // own.
  both.server = RelayServerConfig{};
  Host b(io, both);  // listens through A and is a relay itself
  Host c(io);
  run(io, [&]() -> Task<void> {
    auto listen_address = co_await listen_through(b, listen_local(*a.swarm));
    CO_ASSERT_TRUE(listen_address);
    auto relayed = co_await c.swarm->dial(std::nullopt, just(listen_address->with_peer_id(b.id())));
    CO_ASSERT_TRUE(relayed) << relayed.error();
    // C asks over the circuit that runs through A. Granting it would make B reachable for others
    // only by way of another relay, so B answers PermissionDenied and records nothing.
    auto reply = co_await hop_exchange(*c.swarm, *relayed, framed(reserve_message()));
    EXPECT_EQ(status_of(reply), std::optional(Status::PermissionDenied));
    EXPECT_EQ(b.server->reservation_count(), 0u);
  });
}

TEST(RelayClient, RefusesCircuitsFromARelayItHoldsNoReservationWith) {
  asio::io_context io;
  Host b(io);
  // A bare swarm that plays the relay: it opens the STOP stream to B itself, though B never asked
  // it for a reservation.
  auto stranger = make_swarm(io);
  run(io, [&]() -> Task<void> {
    auto connection = co_await stranger->dial(std::nullopt, just(listen_local(*b.swarm)));
    CO_ASSERT_TRUE(connection);
    struct Case {
      const char* name;
      StopMessage message;
      Status expected;
    };
    // Only the first message is a complete connect, so it alone gets as far as the reservation
    // check. The others are turned down for their form: a status where a connect has to come
    // first, and a connect that names no peer.
    const Case cases[] = {
        {"connect",
         StopMessage{StopMessage::Type::Connect, Peer{make_keypair().peer_id(), {}}, {}, {}},
         Status::NoReservation},
        {"status first", StopMessage{StopMessage::Type::Status, {}, {}, Status::Ok},
         Status::UnexpectedMessage},
        {"connect without peer", StopMessage{}, Status::MalformedMessage},
    };
    for (const auto& c : cases) {
      const auto protocols = just(kStopProtocolId);
      auto stream = co_await stranger->open_stream(*connection, protocols);
      CO_ASSERT_TRUE(stream);
      CO_ASSERT_TRUE(co_await send_message(*stream->stream, c.message));
      auto reply = co_await within(read_stop(*stream->stream), kPrompt);
      // The outer value is missing on a timeout, the inner one on a failed read. Both must hold
      // before the status is looked at.
      CO_ASSERT_TRUE(reply && *reply) << c.name;
      EXPECT_EQ((*reply)->status, std::optional(c.expected)) << c.name;
    }
    // Refusing a circuit ends that stream, not the connection it came on.
    EXPECT_EQ(b.swarm->connection_count(), 1u);
  });
}

TEST(RelayClient, GivesUpListeningWhenTheRelayRefusesAndReportsWhy) {
  asio::io_context io;
  RelayServerConfig none;
  // With no places at all the relay refuses every reservation, so each attempt fails for the same
  // known reason.
  none.max_reservations = 0;
  Host a(io, relay_options(none));
  Options quick;
  // A short first delay and three attempts let the client run through all its retries within the
  // test.
  quick.client_config.first_retry = std::chrono::milliseconds(20);
  quick.client_config.max_attempts = 3;
  Host b(io, quick);
  run(io, [&]() -> Task<void> {
    const Multiaddr relay = listen_local(*a.swarm);
    auto listening = b.swarm->listen(circuit(relay));
    // listen succeeds even here, because the reservation is attempted afterwards. The refusals
    // arrive as events, one per attempt.
    CO_ASSERT_TRUE(listening);
    EXPECT_TRUE(co_await eventually([&] { return b.all<ReservationFailed>().size() == 3; }));
    for (const auto* failed : b.all<ReservationFailed>()) {
      EXPECT_EQ(failed->relay, a.id());
      EXPECT_NE(failed->error.text().find("RESERVATION_REFUSED"), std::string::npos);
    }
    EXPECT_TRUE(b.all<NewListenAddr>().empty());
    // Ten times the first retry delay, to give a fourth attempt the chance to show up if the
    // client had not stopped.
    co_await sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(b.all<ReservationFailed>().size(), 3u);  // no more attempts
    EXPECT_TRUE(b.swarm->listen_addresses().empty());
  });
}

}  // namespace
}  // namespace tavoku::p2p::relay
