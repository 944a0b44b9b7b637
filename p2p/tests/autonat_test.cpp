// AutoNAT between in-process hosts on loopback TCP. Loopback stands for the
// internet where a test needs a reachable address (AddressScope's
// loopback_is_global); servers that keep the default scope show that
// non-global addresses are never dialled.

#include "tavoku/p2p/protocols/autonat.hpp"

#include <gtest/gtest.h>

#include "hostile_peer.hpp"
#include "tavoku/p2p/protocols/identify.hpp"

namespace tavoku::p2p {
namespace {

using namespace testing;
using autonat::InboundProbe;
using autonat::Message;
using autonat::OutboundProbe;
using autonat::ProbeResult;
using autonat::Reachability;
using autonat::ResponseStatus;
using autonat::StatusChanged;
using core::Bytes;

autonat::Config quick(bool loopback_is_global = true) {
  autonat::Config c;
  c.boot_delay = milliseconds(20);
  c.retry_interval = milliseconds(50);
  c.refresh_interval = milliseconds(50);
  c.timeout = std::chrono::seconds(5);
  c.scope.loopback_is_global = loopback_is_global;
  return c;
}

// A host with identify and AutoNAT, taking every event as a consumer would
// and keeping AutoNAT's.
struct Host {
  Host(asio::io_context& io, autonat::Config config) {
    swarm = make_swarm(io);
    identify = std::make_shared<identify::Behaviour>();
    autonat = std::make_shared<autonat::Behaviour>(std::move(config));
    swarm->add_behaviour(identify);
    swarm->add_behaviour(autonat);
    asio::co_spawn(io, pump(swarm, identify, autonat, events), asio::detached);
  }

  static Task<void> pump(std::shared_ptr<Swarm> swarm, std::shared_ptr<identify::Behaviour> id,
                         std::shared_ptr<autonat::Behaviour> nat,
                         std::vector<autonat::Event>& out) {
    for (;;) {
      bool any = false;
      while (swarm->poll_event())
        any = true;
      while (id->poll_event())
        any = true;
      while (auto event = nat->poll_event()) {
        out.push_back(std::move(*event));
        any = true;
      }
      if (!any) co_await swarm->wait_for_events();
    }
  }

  template <class T>
  std::vector<const T*> all() const {
    std::vector<const T*> found;
    for (const auto& event : events) {
      if (const auto* e = std::get_if<T>(&event)) found.push_back(e);
    }
    return found;
  }

  std::size_t count(ProbeResult result) const {
    std::size_t n = 0;
    for (const auto* probe : all<OutboundProbe>())
      n += probe->result == result ? 1 : 0;
    return n;
  }

  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<identify::Behaviour> identify;
  std::shared_ptr<autonat::Behaviour> autonat;
  std::vector<autonat::Event> events;
};

// A loopback port nothing listens on (it did a moment ago).
Multiaddr closed_port(asio::io_context& io) {
  asio::ip::tcp::acceptor acceptor(io,
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return *Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(port));
}

// What each of the client's events says of the status, in order: "probe
// <result> <confidence>" and "status <status> <confidence>". Probes that
// found no server are left out: how many run before the servers are known
// depends on timing.
std::vector<std::string> status_trace(const Host& host) {
  std::vector<std::string> trace;
  for (const auto& event : host.events) {
    if (const auto* probe = std::get_if<OutboundProbe>(&event)) {
      if (probe->result == ProbeResult::NoServer) continue;
      trace.push_back("probe " + std::string(autonat::to_string(probe->result)) + " " +
                      std::to_string(probe->confidence));
    } else if (const auto* changed = std::get_if<StatusChanged>(&event)) {
      trace.push_back("status " + autonat::to_string(changed->new_status) + " " +
                      std::to_string(changed->confidence));
    }
  }
  return trace;
}

// The first OK decides; answers from the three servers then raise
// confidence to its maximum, after which probes wait for the refresh.
TEST(AutoNat, BecomesPublicOnTheFirstAnswerThenGainsConfidence) {
  asio::io_context io;
  auto config = quick();
  config.throttle_server_period = milliseconds(0);
  config.refresh_interval = std::chrono::hours(1);
  Host client(io, config);
  std::vector<std::unique_ptr<Host>> servers;
  for (int i = 0; i < 3; ++i)
    servers.push_back(std::make_unique<Host>(io, quick()));
  run(io, [&]() -> Task<void> {
    const Multiaddr listening = listen_local(*client.swarm).without_peer_id();
    for (auto& server : servers) {
      auto connection =
          co_await client.swarm->dial(std::nullopt, just(listen_local(*server->swarm)));
      CO_ASSERT_TRUE(connection) << connection.error();
    }
    CO_ASSERT_TRUE(co_await eventually([&] { return client.autonat->confidence() == 3; }));
    // Well past several retry intervals: at full confidence the next probe
    // waits for the refresh.
    co_await sleep_for(milliseconds(400));
    const std::string pub = "public(" + listening.to_string() + ")";
    EXPECT_EQ(
        status_trace(client),
        (std::vector<std::string>{"probe reachable 0", "status " + pub + " 0", "probe reachable 1",
                                  "probe reachable 2", "probe reachable 3"}));
    const auto changed = *client.all<StatusChanged>().front();
    EXPECT_EQ(changed.old_status.reachability, Reachability::Unknown);
    EXPECT_EQ(changed.new_status.reachability, Reachability::Public);
    EXPECT_EQ(changed.new_status.address, listening);
    EXPECT_EQ(client.autonat->status(), changed.new_status);

    // Every server answered, least recently asked first: 1, 2, 3, 1.
    std::vector<PeerId> answered;
    for (const auto* probe : client.all<OutboundProbe>()) {
      if (probe->result == ProbeResult::NoServer) continue;
      CO_ASSERT_TRUE(probe->server);
      EXPECT_EQ(probe->address, listening);
      EXPECT_EQ(probe->addresses.front(), listening);
      answered.push_back(*probe->server);
    }
    CO_ASSERT_TRUE(answered.size() == 4u);
    EXPECT_EQ(answered[3], answered[0]);
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(std::unique(answered.begin(), answered.end()) - answered.begin(), 3);
    std::size_t served_in_all = 0;
    for (auto& server : servers) {
      CO_ASSERT_TRUE(co_await eventually([&] { return !server->all<InboundProbe>().empty(); }));
      for (const auto* served : server->all<InboundProbe>()) {
        EXPECT_EQ(served->status, ResponseStatus::Ok);
        EXPECT_EQ(served->peer, client.swarm->local_peer_id());
        EXPECT_EQ(served->address, listening);
        ++served_in_all;
      }
    }
    EXPECT_EQ(served_in_all, 4u);
    // Dial-back connections are the dialler's own: they never join its
    // host, and they close once the peer is proved.
    for (auto& server : servers) {
      EXPECT_TRUE(co_await eventually([&] { return server->swarm->connection_count() == 1; }));
    }

    // The address the status names going away leaves us knowing nothing.
    client.swarm->add_external_address(listening);
    client.swarm->remove_external_address(listening);
    CO_ASSERT_TRUE(co_await eventually([&] { return client.all<StatusChanged>().size() == 2; }));
    EXPECT_EQ(client.all<StatusChanged>()[1]->new_status.reachability, Reachability::Unknown);
    EXPECT_EQ(client.all<StatusChanged>()[1]->confidence, 0u);
  });
}

TEST(AutoNat, BecomesPrivateWhenNoServerCanDialBack) {
  asio::io_context io;
  Host client(io, quick());
  std::vector<std::unique_ptr<Host>> servers;
  for (int i = 0; i < 3; ++i)
    servers.push_back(std::make_unique<Host>(io, quick()));
  const Multiaddr unreachable = closed_port(io);
  run(io, [&]() -> Task<void> {
    // No listener, so what servers observe of us gives no address (it is
    // used with listening ports only): the one address to ask about is
    // advertised on a closed port.
    client.swarm->add_external_address(unreachable);
    for (auto& server : servers) {
      auto connection =
          co_await client.swarm->dial(std::nullopt, just(listen_local(*server->swarm)));
      CO_ASSERT_TRUE(connection) << connection.error();
    }
    // Each server is asked once within the throttle period, and each answer
    // after the first, which decides, adds to confidence.
    CO_ASSERT_TRUE(
        co_await eventually([&] { return client.count(ProbeResult::Unreachable) == 3; }));
    // The probes after them find every server throttled, and move nothing.
    const std::size_t probes = client.all<OutboundProbe>().size();
    CO_ASSERT_TRUE(
        co_await eventually([&] { return client.all<OutboundProbe>().size() >= probes + 2; }));
    auto trace = status_trace(client);
    trace.resize(4);
    EXPECT_EQ(trace, (std::vector<std::string>{"probe unreachable 0", "status private 0",
                                               "probe unreachable 1", "probe unreachable 2"}));
    const auto changed = *client.all<StatusChanged>().front();
    EXPECT_EQ(changed.old_status.reachability, Reachability::Unknown);
    EXPECT_FALSE(changed.new_status.address);
    EXPECT_EQ(client.all<StatusChanged>().size(), 1u);
    EXPECT_EQ(client.count(ProbeResult::Reachable), 0u);
    EXPECT_EQ(client.autonat->status().reachability, Reachability::Private);
    EXPECT_EQ(client.autonat->confidence(), 2u);
    for (auto& server : servers) {
      CO_ASSERT_TRUE(co_await eventually([&] { return !server->all<InboundProbe>().empty(); }));
      const auto served = server->all<InboundProbe>();
      CO_ASSERT_TRUE(served.size() == 1u);
      EXPECT_EQ(served[0]->status, ResponseStatus::DialError);
      EXPECT_EQ(served[0]->addresses, just(unreachable));
    }

    // A new address may be reachable where the old one was not: the
    // private status is trusted a little less, and stays.
    listen_local(*client.swarm);
    CO_ASSERT_TRUE(co_await eventually([&] { return client.autonat->confidence() == 1; }));
    EXPECT_EQ(client.autonat->status().reachability, Reachability::Private);
  });
}

// With one server, the server throttle decides whether it is asked again.
TEST(AutoNat, AsksAServerAgainOnlyAfterTheThrottlePeriod) {
  for (const bool throttled : {true, false}) {
    asio::io_context io;
    auto config = quick();
    config.throttle_server_period = throttled ? milliseconds(3'600'000) : milliseconds(0);
    // Below full confidence probes keep coming at the retry interval.
    config.refresh_interval = std::chrono::hours(1);
    Host client(io, config);
    Host server(io, quick());
    run(io, [&]() -> Task<void> {
      listen_local(*client.swarm);
      auto connection =
          co_await client.swarm->dial(std::nullopt, just(listen_local(*server.swarm)));
      CO_ASSERT_TRUE(connection) << connection.error();
      if (!throttled) {
        // One server answering four times is as good as four.
        CO_ASSERT_TRUE(
            co_await eventually([&] { return client.count(ProbeResult::Reachable) == 4; }));
        EXPECT_EQ(client.autonat->status().reachability, Reachability::Public);
        EXPECT_EQ(client.autonat->confidence(), 3u);
        EXPECT_EQ(client.all<StatusChanged>().size(), 1u);
        // (The server's own per-peer throttle may have refused some in between.)
        auto served_ok = [&] {
          const auto served = server.all<InboundProbe>();
          return std::count_if(served.begin(), served.end(), [](const InboundProbe* p) {
            return p->status == ResponseStatus::Ok;
          });
        };
        EXPECT_TRUE(co_await eventually([&] { return served_ok() == 4; }));
        co_return;
      }
      CO_ASSERT_TRUE(co_await eventually([&] { return client.count(ProbeResult::Reachable) > 0; }));
      const std::size_t probes = client.all<OutboundProbe>().size();
      // Several retry intervals later, the server was not asked again.
      CO_ASSERT_TRUE(
          co_await eventually([&] { return client.all<OutboundProbe>().size() >= probes + 5; }));
      EXPECT_EQ(server.all<InboundProbe>().size(), 1u);
      EXPECT_EQ(client.count(ProbeResult::Reachable), 1u);
      EXPECT_GE(client.count(ProbeResult::NoServer), 5u);
      // The one answer decided; the probes without a server moved nothing.
      EXPECT_EQ(client.autonat->status().reachability, Reachability::Public);
      EXPECT_EQ(client.autonat->confidence(), 0u);
      EXPECT_EQ(client.all<StatusChanged>().size(), 1u);
    });
  }
}

enum class Reply { OkFirst, OkSecond, DialError, Refused };

// A server's answers, one per request; past the end every request is
// refused, which moves nothing.
struct ReplyScript {
  std::vector<Reply> replies;
  std::size_t next = 0;
  std::vector<std::vector<Multiaddr>> asked;
};

Task<void> answer_from_script(std::shared_ptr<ReplyScript> script, NegotiatedStream stream) {
  auto bytes = co_await read_length_prefixed(*stream.stream, autonat::kMaxMessageLen);
  if (!bytes) co_return;
  auto request = autonat::decode(*bytes);
  if (!request || !request->dial || !request->dial->peer) co_return;
  const std::vector<Multiaddr>& addresses = request->dial->peer->addrs;
  script->asked.push_back(addresses);
  const Reply reply =
      script->next < script->replies.size() ? script->replies[script->next++] : Reply::Refused;
  Message answer = autonat::make_dial_response(ResponseStatus::DialRefused);
  if (reply == Reply::DialError) {
    answer = autonat::make_dial_response(ResponseStatus::DialError);
  } else if ((reply == Reply::OkFirst || reply == Reply::OkSecond) && addresses.size() >= 2) {
    const Multiaddr& reached = addresses[reply == Reply::OkFirst ? 0 : 1];
    answer = autonat::make_dial_response(ResponseStatus::Ok, {}, reached);
  }
  const Bytes encoded = length_prefixed(autonat::encode(answer));
  co_await stream.stream->write(encoded);
  co_await stream.stream->close_write();
}

// A server that answers from a script, one step per probe: how each answer
// moves confidence and when the status gives way.
TEST(AutoNat, ContraryAnswersWearConfidenceDownBeforeTheStatusChanges) {
  struct Step {
    Reply reply;
    const char* expected;  // the client's events after the answer
  };
  // "A" is the listen address (asked about first), "B" an external one.
  const std::vector<Step> script{
      {Reply::OkFirst, "probe reachable 0|status public(A) 0"},  // from unknown, the first decides
      {Reply::OkFirst, "probe reachable 1"},
      {Reply::OkFirst, "probe reachable 2"},
      {Reply::OkFirst, "probe reachable 3"},
      {Reply::OkFirst, "probe reachable 3"},  // capped at confidence_max
      {Reply::Refused, "probe refused 3"},    // counts for nothing
      {Reply::DialError, "probe unreachable 2"},
      {Reply::OkFirst, "probe reachable 3"},
      // Public at another address is contrary: confidence_max + 1 in a row.
      {Reply::OkSecond, "probe reachable 2"},
      {Reply::OkSecond, "probe reachable 1"},
      {Reply::OkSecond, "probe reachable 0"},
      {Reply::OkSecond, "probe reachable 0|status public(B) 0"},
      {Reply::OkSecond, "probe reachable 1"},
      {Reply::DialError, "probe unreachable 0"},
      {Reply::DialError, "probe unreachable 0|status private 0"},
      {Reply::DialError, "probe unreachable 1"},
  };

  asio::io_context io;
  auto config = quick();
  config.retry_interval = milliseconds(10);
  config.refresh_interval = milliseconds(10);
  config.throttle_server_period = milliseconds(0);
  Host client(io, config);
  auto server = make_swarm(io);
  auto replies = std::make_shared<ReplyScript>();
  for (const auto& step : script)
    replies->replies.push_back(step.reply);
  Scripted::Handler handler = [replies](std::shared_ptr<Connection>, NegotiatedStream stream) {
    return answer_from_script(replies, std::move(stream));
  };
  server->add_behaviour(std::make_shared<identify::Behaviour>());
  server->add_behaviour(std::make_shared<Scripted>(std::string(autonat::kProtocolId), handler));
  run(io, [&]() -> Task<void> {
    const Multiaddr a = listen_local(*client.swarm).without_peer_id();
    const Multiaddr b = closed_port(io);
    client.swarm->add_external_address(b);
    auto connection = co_await client.swarm->dial(std::nullopt, just(listen_local(*server)));
    CO_ASSERT_TRUE(connection) << connection.error();
    // Every step answered, and one probe past the script.
    auto answered = [&] {
      const auto probes = client.all<OutboundProbe>();
      return std::count_if(probes.begin(), probes.end(), [](const OutboundProbe* p) {
        return p->result != ProbeResult::NoServer;
      });
    };
    CO_ASSERT_TRUE(co_await eventually(
        [&] { return answered() > static_cast<std::ptrdiff_t>(script.size()); }));
    for (const auto& addresses : replies->asked) {
      CO_ASSERT_TRUE(addresses.size() >= 2u);
      EXPECT_EQ(addresses[0], a);
      EXPECT_EQ(addresses[1], b);
    }

    // The trace, cut into one piece per probe, with the addresses named.
    std::vector<std::string> got(1);
    const std::vector<std::pair<std::string, std::string>> names{
        {"(" + a.to_string() + ")", "(A)"}, {"(" + b.to_string() + ")", "(B)"}};
    for (std::string line : status_trace(client)) {
      for (const auto& name : names) {
        if (auto at = line.find(name.first); at != std::string::npos)
          line.replace(at, name.first.size(), name.second);
      }
      if (line.starts_with("probe") && !got.back().empty()) got.emplace_back();
      got.back() += (got.back().empty() ? "" : "|") + line;
    }
    for (std::size_t i = 0; i < script.size(); ++i) {
      CO_ASSERT_TRUE(i < got.size());
      EXPECT_EQ(got[i], script[i].expected) << "step " << i;
    }
    EXPECT_EQ(client.autonat->status().reachability, Reachability::Private);
  });
}

// ---------------------------------------------------------------------------
// The server against requests written by hand.

struct HandAnswer {
  bool answered = false;  // false: the stream ended without an answer
  Message message;
};

// Sends bytes (a whole length-prefixed message, or not) on a new AutoNAT
// stream and reads the answer.
Task<Result<HandAnswer>> send_by_hand(std::shared_ptr<Swarm> swarm,
                                      std::shared_ptr<Connection> connection, Bytes bytes) {
  const auto protocols = just(autonat::kProtocolId);
  auto stream = co_await swarm->open_stream(connection, protocols);
  if (!stream) co_return std::unexpected(stream.error());
  // A server that drops the stream may do so before it has all of it.
  auto sent = co_await stream->stream->write(bytes);
  co_await stream->stream->close_write();
  HandAnswer out;
  if (!sent) co_return out;
  auto answer = co_await read_length_prefixed(*stream->stream, autonat::kMaxMessageLen);
  if (!answer) co_return out;
  auto message = autonat::decode(*answer);
  if (!message) co_return std::unexpected(message.error());
  out.answered = true;
  out.message = std::move(*message);
  co_return out;
}

Bytes dial_request(const PeerId& peer, const std::vector<Multiaddr>& addresses) {
  return length_prefixed(autonat::encode(autonat::make_dial(peer.bytes(), addresses)));
}

std::optional<ResponseStatus> status_of(const HandAnswer& answer) {
  if (!answer.answered || !answer.message.dial_response) return std::nullopt;
  return answer.message.dial_response->status;
}

TEST(AutoNat, ServerDialsOnlyTheRequestersOwnGlobalAddresses) {
  asio::io_context io;
  // This server keeps the default scope: loopback is not global to it.
  Host strict(io, quick(false));
  Host lenient(io, quick(true));
  auto client = make_swarm(io);
  std::vector<SwarmEvent> client_events;
  const PeerId other = make_keypair().peer_id();
  run(io, [&]() -> Task<void> {
    asio::co_spawn(io, record_events(client, client_events), asio::detached);
    const Multiaddr reachable = listen_local(*client).without_peer_id();
    const PeerId& me = client->local_peer_id();
    auto to_strict = co_await client->dial(std::nullopt, just(listen_local(*strict.swarm)));
    auto to_lenient = co_await client->dial(std::nullopt, just(listen_local(*lenient.swarm)));
    CO_ASSERT_TRUE(to_strict && to_lenient);

    Message no_peer;
    no_peer.type = autonat::MessageType::Dial;
    no_peer.dial.emplace();
    struct Case {
      const char* name;
      bool to_strict;
      Bytes request;
      std::optional<ResponseStatus> expected;
    };
    // Reachable, and global to the lenient server, but not the IP the
    // requests come from: a server that dialled it would show up below.
    auto other_ip = client->listen(*Multiaddr::parse("/ip4/127.0.0.2/tcp/0"));
    CO_ASSERT_TRUE(other_ip && !other_ip->empty());
    const Multiaddr third_party = other_ip->front();
    const Multiaddr relayed =
        *Multiaddr::parse("/ip4/127.0.0.1/tcp/1/p2p/" + other.to_text() + "/p2p-circuit");
    std::vector<Case> cases;
    cases.push_back({"loopback is not global", true, dial_request(me, just(reachable)),
                     ResponseStatus::DialRefused});
    cases.push_back({"another IP than the connection's", false, dial_request(me, just(third_party)),
                     ResponseStatus::DialRefused});
    cases.push_back(
        {"a relayed address", false, dial_request(me, just(relayed)), ResponseStatus::DialRefused});
    cases.push_back({"another peer's id", false, dial_request(other, just(reachable)),
                     ResponseStatus::BadRequest});
    cases.push_back({"an address naming another peer", false,
                     dial_request(me, just(reachable.with_peer_id(other))),
                     ResponseStatus::DialRefused});
    cases.push_back({"no peer info", false, length_prefixed(autonat::encode(no_peer)),
                     ResponseStatus::BadRequest});
    cases.push_back({"a response instead of a request", false,
                     length_prefixed(autonat::encode(
                         autonat::make_dial_response(ResponseStatus::Ok, {}, reachable))),
                     ResponseStatus::BadRequest});
    cases.push_back({"malformed protobuf", false, length_prefixed(Bytes{0x12, 0x05, 0x01}),
                     ResponseStatus::BadRequest});
    // Above the size limit the stream is dropped unread and unanswered.
    cases.push_back(
        {"oversized", false, length_prefixed(Bytes(autonat::kMaxMessageLen + 1, 0)), std::nullopt});
    cases.push_back({"cut short", false, Bytes{0x10, 0x08}, std::nullopt});
    for (const auto& c : cases) {
      auto answer =
          co_await send_by_hand(client, c.to_strict ? *to_strict : *to_lenient, c.request);
      CO_ASSERT_TRUE(answer) << c.name << ": " << answer.error();
      EXPECT_EQ(status_of(*answer), c.expected) << c.name;
    }
    // None of them made a server dial: the client saw no connection come in.
    EXPECT_TRUE(std::none_of(client_events.begin(), client_events.end(), [](const SwarmEvent& e) {
      const auto* established = std::get_if<ConnectionEstablished>(&e);
      return established && established->direction == Direction::Inbound;
    }));
    for (const auto* probe : lenient.all<InboundProbe>())
      EXPECT_TRUE(probe->addresses.empty()) << autonat::describe(*probe);

    // The one good request: the server dials back, and only the address of
    // the right IP among the ones asked for.
    std::vector<Multiaddr> mixed{third_party, reachable};
    auto ok = co_await send_by_hand(client, *to_lenient, dial_request(me, mixed));
    CO_ASSERT_TRUE(ok && status_of(*ok) == ResponseStatus::Ok);
    EXPECT_EQ(ok->message.dial_response->addr, reachable);
    CO_ASSERT_TRUE(!lenient.all<InboundProbe>().empty());
    EXPECT_EQ(lenient.all<InboundProbe>().back()->addresses, just(reachable));
  });
}

TEST(AutoNat, ServerThrottlesRequestsPerPeerAndInAll) {
  asio::io_context io;
  auto config = quick();
  config.throttle_clients_period = std::chrono::hours(1);  // nothing expires during the test
  config.throttle_clients_peer_max = 3;
  config.throttle_clients_global_max = 5;
  Host server(io, config);
  auto a = make_swarm(io);
  auto b = make_swarm(io);
  auto expiring_config = quick();
  expiring_config.throttle_clients_period = milliseconds(200);
  expiring_config.throttle_clients_peer_max = 1;
  Host expiring(io, expiring_config);
  run(io, [&]() -> Task<void> {
    const Multiaddr server_address = listen_local(*server.swarm);
    const Multiaddr a_address = listen_local(*a).without_peer_id();
    const Multiaddr b_address = listen_local(*b).without_peer_id();
    auto to_a = co_await a->dial(std::nullopt, just(server_address));
    auto to_b = co_await b->dial(std::nullopt, just(server_address));
    CO_ASSERT_TRUE(to_a && to_b);
    std::vector<std::optional<ResponseStatus>> from_a;
    std::vector<std::optional<ResponseStatus>> from_b;
    for (int i = 0; i < 4; ++i) {
      auto answer =
          co_await send_by_hand(a, *to_a, dial_request(a->local_peer_id(), just(a_address)));
      CO_ASSERT_TRUE(answer);
      from_a.push_back(status_of(*answer));
    }
    for (int i = 0; i < 3; ++i) {
      auto answer =
          co_await send_by_hand(b, *to_b, dial_request(b->local_peer_id(), just(b_address)));
      CO_ASSERT_TRUE(answer);
      from_b.push_back(status_of(*answer));
    }
    using S = std::optional<ResponseStatus>;
    // The fourth of a's is over the peer's three; b's third over the five in all.
    EXPECT_EQ(from_a, (std::vector<S>{ResponseStatus::Ok, ResponseStatus::Ok, ResponseStatus::Ok,
                                      ResponseStatus::DialRefused}));
    EXPECT_EQ(from_b, (std::vector<S>{ResponseStatus::Ok, ResponseStatus::Ok,
                                      ResponseStatus::DialRefused}));

    // Once the period has passed, the peer may ask again.
    auto to_expiring = co_await a->dial(std::nullopt, just(listen_local(*expiring.swarm)));
    CO_ASSERT_TRUE(to_expiring);
    const Bytes request = dial_request(a->local_peer_id(), just(a_address));
    const auto started = std::chrono::steady_clock::now();
    auto first = co_await send_by_hand(a, *to_expiring, request);
    const bool within_period =
        std::chrono::steady_clock::now() - started < expiring_config.throttle_clients_period;
    auto second = co_await send_by_hand(a, *to_expiring, request);
    co_await sleep_for(milliseconds(400));
    auto later = co_await send_by_hand(a, *to_expiring, request);
    CO_ASSERT_TRUE(first && second && later);
    EXPECT_EQ(status_of(*first), ResponseStatus::Ok);
    // (A machine slow enough to spend the whole period on the first probe
    // sees the second let through, rightly.)
    if (within_period) {
      EXPECT_EQ(status_of(*second), ResponseStatus::DialRefused);
    }
    EXPECT_EQ(status_of(*later), ResponseStatus::Ok);
  });
}

// ---------------------------------------------------------------------------
// The client against servers that misbehave.

Task<void> answer_with(Bytes bytes, std::shared_ptr<Connection>, NegotiatedStream stream) {
  co_await read_length_prefixed(*stream.stream, autonat::kMaxMessageLen);
  co_await stream.stream->write(bytes);
  co_await stream.stream->close_write();
}

Task<void> answer_never(std::shared_ptr<Connection>, NegotiatedStream stream) {
  co_await hold(std::move(stream));
}

TEST(AutoNat, ClientTakesNothingFromAMisbehavingServer) {
  const Multiaddr elsewhere = *Multiaddr::parse("/ip4/127.0.0.1/tcp/9");
  struct Case {
    const char* name;
    Scripted::Handler handler;
    ProbeResult expected;
  };
  auto answering = [](Bytes bytes) -> Scripted::Handler {
    return [bytes](std::shared_ptr<Connection> c, NegotiatedStream s) {
      return answer_with(bytes, std::move(c), std::move(s));
    };
  };
  using autonat::encode;
  using autonat::make_dial_response;
  Bytes oversized = length_prefixed(Bytes(autonat::kMaxMessageLen + 1, 0));
  const std::vector<Case> cases{
      {"OK for an address we did not ask about",
       answering(length_prefixed(encode(make_dial_response(ResponseStatus::Ok, {}, elsewhere)))),
       ProbeResult::Failed},
      {"OK without an address",
       answering(length_prefixed(encode(make_dial_response(ResponseStatus::Ok)))),
       ProbeResult::Failed},
      {"refused",
       answering(length_prefixed(encode(make_dial_response(ResponseStatus::DialRefused)))),
       ProbeResult::Refused},
      {"a dial instead of a response",
       answering(length_prefixed(encode(autonat::make_dial(Bytes{1}, {})))), ProbeResult::Failed},
      {"garbage", answering(length_prefixed(Bytes{0xff, 0xff})), ProbeResult::Failed},
      {"oversized", answering(oversized), ProbeResult::Failed},
      {"silence", answer_never, ProbeResult::Failed},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto config = quick();
    config.timeout = milliseconds(500);
    config.throttle_server_period = milliseconds(0);
    Host client(io, config);
    auto server = make_swarm(io);
    server->add_behaviour(std::make_shared<identify::Behaviour>());
    server->add_behaviour(std::make_shared<Scripted>(std::string(autonat::kProtocolId), c.handler));
    run(io, [&]() -> Task<void> {
      listen_local(*client.swarm);
      auto connection = co_await client.swarm->dial(std::nullopt, just(listen_local(*server)));
      CO_ASSERT_TRUE(connection) << connection.error();
      CO_ASSERT_TRUE(co_await eventually([&] { return client.count(c.expected) >= 4; })) << c.name;
      EXPECT_EQ(client.count(ProbeResult::Reachable), 0u) << c.name;
      EXPECT_EQ(client.autonat->status().reachability, Reachability::Unknown) << c.name;
      EXPECT_EQ(client.autonat->confidence(), 0u) << c.name;
      EXPECT_TRUE(client.all<StatusChanged>().empty()) << c.name;
    });
  }
}

// What identify reports of an AutoNAT server that sees us at observed.
PeerIdentified identified(const PeerId& peer, ConnectionId connection,
                          const std::string& observed) {
  return PeerIdentified{
      peer, connection, "", "", just(autonat::kProtocolId), {}, *Multiaddr::parse(observed)};
}

TEST(AutoNat, TranslatesObservedAddressesToTheListeningPort) {
  struct Case {
    const char* listen;
    const char* observed;
    const char* expected;  // empty: no translation
  };
  const Case cases[] = {
      {"/ip4/10.0.0.2/tcp/4001", "/ip4/203.0.113.9/tcp/51234", "/ip4/203.0.113.9/tcp/4001"},
      {"/ip4/10.0.0.2/udp/4001/quic-v1", "/ip4/203.0.113.9/udp/6000/quic-v1",
       "/ip4/203.0.113.9/udp/4001/quic-v1"},
      {"/ip4/10.0.0.2/tcp/4001", "/ip6/2001:db8::1/tcp/5", "/ip6/2001:db8::1/tcp/4001"},
      {"/ip4/10.0.0.2/tcp/4001", "/ip4/203.0.113.9/udp/6000/quic-v1", ""},
      {"/ip4/10.0.0.2/udp/4001/quic-v1", "/ip4/203.0.113.9/udp/6000", ""},
      {"/ip4/10.0.0.2/tcp/4001", "/dns4/example.com/tcp/1", ""},
      {"/ip4/10.0.0.2/tcp/4001/p2p-circuit", "/ip4/203.0.113.9/tcp/1/p2p-circuit", ""},
  };
  for (const auto& c : cases) {
    auto translated =
        autonat::Behaviour::translate(*Multiaddr::parse(c.listen), *Multiaddr::parse(c.observed));
    if (*c.expected == '\0') {
      EXPECT_FALSE(translated) << c.listen << " " << c.observed;
    } else {
      EXPECT_EQ(translated, Multiaddr::parse(c.expected).value()) << c.listen << " " << c.observed;
    }
  }
}

TEST(AutoNat, ClientKeepsBoundedStateWhateverPeersReport) {
  asio::io_context io;
  auto config = quick();
  config.boot_delay = std::chrono::hours(1);  // the test looks at state, not probes
  Host client(io, config);
  Host server(io, quick());
  run(io, [&]() -> Task<void> {
    listen_local(*client.swarm);
    auto connection = co_await client.swarm->dial(std::nullopt, just(listen_local(*server.swarm)));
    CO_ASSERT_TRUE(connection) << connection.error();
    CO_ASSERT_TRUE(co_await eventually([&] { return client.autonat->servers().size() == 1; }));

    // A peer that reports a new observed address at every turn.
    const PeerId& peer = server.swarm->local_peer_id();
    for (int i = 0; i < 200; ++i) {
      client.swarm->report_peer_identified(identified(
          peer, (*connection)->id(),
          "/ip4/127.0.0." + std::to_string(i + 1) + "/tcp/" + std::to_string(20000 + i)));
    }
    EXPECT_EQ(client.autonat->observed_address_count(), 16u);
    const auto candidates = client.autonat->candidate_addresses();
    EXPECT_EQ(candidates.size(), 16u);
    // The listen address comes first; then the most recently observed IPs
    // with our listening port.
    const Multiaddr listening = client.swarm->listen_addresses().front();
    EXPECT_EQ(candidates.front(), listening);
    const std::string port_part =
        listening.to_string().substr(std::string("/ip4/127.0.0.1").size());
    EXPECT_EQ(candidates[1].to_string(), "/ip4/127.0.0.200" + port_part);
    EXPECT_EQ(candidates[15].to_string(), "/ip4/127.0.0.186" + port_part);
    EXPECT_EQ(client.autonat->servers().size(), 1u);

    // Observations that are not global are not kept at all.
    client.swarm->report_peer_identified(
        identified(peer, (*connection)->id(), "/ip4/10.0.0.1/tcp/4001"));
    EXPECT_EQ(client.autonat->candidate_addresses(), candidates);

    // Added servers are bounded too.
    for (int i = 0; i < 100; ++i) {
      const PeerId added = make_keypair().peer_id();
      client.autonat->add_server(added, just(*Multiaddr::parse("/ip4/127.0.0.1/tcp/9")));
    }
    EXPECT_EQ(client.autonat->servers().size(), 1 + autonat::Behaviour::kMaxAddedServers);

    // A server whose connection ends is forgotten.
    client.swarm->disconnect(server.swarm->local_peer_id());
    CO_ASSERT_TRUE(co_await eventually(
        [&] { return client.autonat->servers().size() == autonat::Behaviour::kMaxAddedServers; }));
  });
}

}  // namespace
}  // namespace tavoku::p2p
