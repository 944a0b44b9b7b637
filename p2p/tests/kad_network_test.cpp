// Kademlia between in-process hosts on loopback TCP: records travel across
// peers that are not connected, client-mode hosts stay out of tables, and
// hostile requests are refused without harming the server.

#include <gtest/gtest.h>

#include "hostile_peer.hpp"
#include "tavoku/p2p/multiformats/varint.hpp"
#include "tavoku/p2p/protocols/identify.hpp"
#include "tavoku/p2p/protocols/kad/behaviour.hpp"
#include "tavoku/p2p/util/protobuf.hpp"

namespace tavoku::p2p {
namespace {

using namespace testing;
using core::Bytes;

Bytes text_bytes(std::string_view text) {
  const auto view = core::as_bytes(text);
  return Bytes(view.begin(), view.end());
}

// A host with identify and Kademlia whose events a pump takes as a
// consumer would, keeping Kademlia's.
struct Host {
  Host(asio::io_context& io, kad::Config config) {
    swarm = make_swarm(io);
    identify = std::make_shared<identify::Behaviour>();
    kad = std::make_shared<kad::Behaviour>(swarm->local_peer_id(), std::move(config));
    swarm->add_behaviour(identify);
    swarm->add_behaviour(kad);
    address = listen_local(*swarm);
    asio::co_spawn(io, pump(swarm, identify, kad, events), asio::detached);
  }

  static Task<void> pump(std::shared_ptr<Swarm> swarm, std::shared_ptr<identify::Behaviour> id,
                         std::shared_ptr<kad::Behaviour> kad, std::vector<kad::Event>& out) {
    for (;;) {
      bool any = false;
      while (swarm->poll_event())
        any = true;
      while (id->poll_event())
        any = true;
      while (auto event = kad->poll_event()) {
        out.push_back(std::move(*event));
        any = true;
      }
      if (!any) co_await swarm->wait_for_events();
    }
  }

  template <class T>
  const T* result(kad::QueryId id) const {
    for (const auto& event : events) {
      if (const auto* e = std::get_if<T>(&event); e && e->id == id) return e;
    }
    return nullptr;
  }
  template <class T>
  std::size_t count() const {
    std::size_t n = 0;
    for (const auto& event : events)
      n += std::holds_alternative<T>(event) ? 1 : 0;
    return n;
  }

  const PeerId& id() const { return swarm->local_peer_id(); }
  bool knows(const Host& other) const { return kad->routing_table().find(other.id()) != nullptr; }

  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<identify::Behaviour> identify;
  std::shared_ptr<kad::Behaviour> kad;
  Multiaddr address;
  std::vector<kad::Event> events;
};

kad::Config server(std::size_t k = 20) {
  kad::Config c;
  c.mode = kad::Mode::Server;
  c.k = k;
  c.request_timeout = std::chrono::seconds(5);
  c.query_timeout = std::chrono::seconds(8);
  return c;
}

TEST(KadNetwork, ARecordPutOnOneHostIsFoundFromAnotherNotConnectedToIt) {
  asio::io_context io;
  // A small k spreads the record over a few of the hosts only, so most
  // must look for it.
  constexpr std::size_t kHosts = 8;
  std::vector<std::unique_ptr<Host>> hosts;
  for (std::size_t i = 0; i < kHosts; ++i)
    hosts.push_back(std::make_unique<Host>(io, server(3)));
  const Bytes key = text_bytes("/tavoku/test/record");
  const Bytes value = text_bytes("found across the network");
  run(io, [&]() -> Task<void> {
    // A chain: each host knows only its neighbours to begin with.
    for (std::size_t i = 0; i + 1 < kHosts; ++i) {
      auto connection = co_await hosts[i]->swarm->dial(std::nullopt, just(hosts[i + 1]->address));
      CO_ASSERT_TRUE(connection) << connection.error();
    }
    CO_ASSERT_TRUE(co_await eventually([&] {
      for (std::size_t i = 0; i + 1 < kHosts; ++i) {
        if (!hosts[i]->knows(*hosts[i + 1]) || !hosts[i + 1]->knows(*hosts[i])) return false;
      }
      return true;
    }));
    std::vector<kad::QueryId> boots;
    for (auto& host : hosts) {
      auto id = host->kad->bootstrap();
      CO_ASSERT_TRUE(id) << id.error();
      boots.push_back(*id);
    }
    CO_ASSERT_TRUE(co_await eventually([&] {
      for (std::size_t i = 0; i < kHosts; ++i) {
        if (!hosts[i]->result<kad::BootstrapResult>(boots[i])) return false;
      }
      return true;
    }));
    // The self lookups have made the ends of the chain meet.
    EXPECT_GT(hosts[0]->kad->routing_table().size(), 1u);

    auto put = hosts[0]->kad->put_record(key, value);
    CO_ASSERT_TRUE(put) << put.error();
    CO_ASSERT_TRUE(
        co_await eventually([&] { return hosts[0]->result<kad::PutRecordResult>(*put); }));
    const auto* stored = hosts[0]->result<kad::PutRecordResult>(*put);
    EXPECT_TRUE(stored->success);
    EXPECT_GE(stored->stored_at, 1u);
    EXPECT_LE(stored->stored_at, 3u);

    std::size_t holders = 0;
    Host* seeker = nullptr;
    const auto now = kad::Clock::now();
    for (std::size_t i = 1; i < kHosts; ++i) {
      if (hosts[i]->kad->store().get(key, now)) {
        ++holders;
      } else if (!seeker) {
        seeker = hosts[i].get();
      }
    }
    EXPECT_EQ(holders, stored->stored_at);
    CO_ASSERT_TRUE(seeker != nullptr);
    // The publisher goes away: the record must come from where it was put.
    hosts[0]->swarm->shutdown();
    CO_ASSERT_TRUE(
        co_await eventually([&] { return !seeker->swarm->is_connected(hosts[0]->id()); }));

    auto get = seeker->kad->get_record(key);
    CO_ASSERT_TRUE(get) << get.error();
    CO_ASSERT_TRUE(co_await eventually([&] { return seeker->result<kad::GetRecordResult>(*get); }));
    const auto* found = seeker->result<kad::GetRecordResult>(*get);
    CO_ASSERT_TRUE(found->record.has_value()) << "record not found";
    EXPECT_EQ(found->record->value, value);
    EXPECT_EQ(found->record->publisher, hosts[0]->id());
    CO_ASSERT_TRUE(found->from.has_value());
    EXPECT_NE(*found->from, hosts[0]->id());
    EXPECT_NE(seeker->kad->routing_table().find(*found->from), nullptr);
    // Each hop took at least one request to learn of the next peer.
    EXPECT_GE(found->hops, 1u);
    EXPECT_LE(found->hops, found->requests);

    // A key nobody holds ends the lookup with nothing.
    auto missing = seeker->kad->get_record(text_bytes("/tavoku/test/nobody"));
    CO_ASSERT_TRUE(missing) << missing.error();
    CO_ASSERT_TRUE(
        co_await eventually([&] { return seeker->result<kad::GetRecordResult>(*missing); }));
    EXPECT_FALSE(seeker->result<kad::GetRecordResult>(*missing)->record);
    EXPECT_EQ(seeker->result<kad::GetRecordResult>(*missing)->hops, 0u);

    // Providers travel the same way.
    const Bytes cid = text_bytes("some content id");
    auto provide = hosts[kHosts - 1]->kad->start_providing(cid);
    CO_ASSERT_TRUE(provide) << provide.error();
    CO_ASSERT_TRUE(co_await eventually(
        [&] { return hosts[kHosts - 1]->result<kad::StartProvidingResult>(*provide); }));
    EXPECT_GE(hosts[kHosts - 1]->result<kad::StartProvidingResult>(*provide)->announced_to, 1u);
    Host* asker = nullptr;
    for (std::size_t i = 1; i + 1 < kHosts && !asker; ++i) {
      if (hosts[i]->kad->store().providers(cid, kad::Clock::now()).empty()) asker = hosts[i].get();
    }
    CO_ASSERT_TRUE(asker != nullptr);
    auto providers = asker->kad->get_providers(cid);
    CO_ASSERT_TRUE(providers) << providers.error();
    CO_ASSERT_TRUE(
        co_await eventually([&] { return asker->result<kad::GetProvidersResult>(*providers); }));
    const auto& list = asker->result<kad::GetProvidersResult>(*providers)->providers;
    CO_ASSERT_TRUE(list.size() == 1u) << list.size();
    EXPECT_EQ(list.front().id, hosts[kHosts - 1]->id());
    EXPECT_FALSE(list.front().addrs.empty());
  });
}

TEST(KadNetwork, AClientAsksButStaysOutOfTablesUntilItHasAnExternalAddress) {
  asio::io_context io;
  Host a(io, server());
  kad::Config automatic = server();
  automatic.mode.reset();
  Host b(io, automatic);
  Host c(io, server());
  run(io, [&]() -> Task<void> {
    EXPECT_EQ(b.kad->mode(), kad::Mode::Client);
    EXPECT_TRUE(b.kad->inbound_protocols().empty());
    auto ab = co_await b.swarm->dial(std::nullopt, just(a.address));
    CO_ASSERT_TRUE(ab) << ab.error();
    auto bc = co_await b.swarm->dial(std::nullopt, just(c.address));
    CO_ASSERT_TRUE(bc) << bc.error();
    // b learns both servers; they hear b has no Kademlia to offer.
    CO_ASSERT_TRUE(co_await eventually([&] { return b.knows(a) && b.knows(c); }));
    for (Host* server : {&a, &c}) {
      auto to_b = server->swarm->preferred_connection(b.id());
      CO_ASSERT_TRUE(to_b != nullptr);
      auto info = co_await server->identify->remote_info(to_b);
      CO_ASSERT_TRUE(info) << info.error();
    }
    auto put = b.kad->put_record(text_bytes("k"), text_bytes("v"));
    CO_ASSERT_TRUE(put) << put.error();
    CO_ASSERT_TRUE(co_await eventually([&] { return b.result<kad::PutRecordResult>(*put); }));
    EXPECT_EQ(b.result<kad::PutRecordResult>(*put)->stored_at, 2u);
    // Answering b told a and c nothing about b's serving.
    EXPECT_FALSE(a.knows(b));
    EXPECT_FALSE(c.knows(b));
    // a looks for the closest peers: c is known only through b's table,
    // which b, a client, never shares; a finds nobody but itself.
    auto closest = a.kad->get_closest_peers(b.id().bytes());
    CO_ASSERT_TRUE(closest);
    CO_ASSERT_TRUE(
        co_await eventually([&] { return a.result<kad::ClosestPeersResult>(*closest); }));
    EXPECT_TRUE(a.result<kad::ClosestPeersResult>(*closest)->peers.empty());

    // Once confirmed reachable, b serves and says so at the next identify.
    b.swarm->add_external_address(*Multiaddr::parse("/ip4/127.0.0.1/tcp/1"));
    EXPECT_EQ(b.kad->mode(), kad::Mode::Server);
    CO_ASSERT_TRUE(co_await eventually([&] { return b.count<kad::ModeChanged>() == 1; }));
    auto to_b = a.swarm->preferred_connection(b.id());
    CO_ASSERT_TRUE(to_b != nullptr);
    auto asked = co_await a.identify->request(to_b);
    CO_ASSERT_TRUE(asked) << asked.error();
    const auto& protocols = asked->protocols;
    EXPECT_NE(std::find(protocols.begin(), protocols.end(), std::string(kad::kProtocolId)),
              protocols.end());
  });
}

TEST(KadNetwork, OwnRecordsAndProvidersArePutAgainBeforeOthersForgetThem) {
  asio::io_context io;
  kad::Config publisher_config = server();
  publisher_config.republish_interval = milliseconds(100);
  Host a(io, publisher_config);
  kad::Config holder_config = server();
  // Others keep what they are given for an hour at most, whatever the
  // publisher asks.
  holder_config.record_ttl = std::chrono::hours(1);
  Host b(io, holder_config);
  const Bytes key = text_bytes("republished");
  run(io, [&]() -> Task<void> {
    auto connection = co_await a.swarm->dial(std::nullopt, just(b.address));
    CO_ASSERT_TRUE(connection) << connection.error();
    CO_ASSERT_TRUE(co_await eventually([&] { return a.knows(b); }));
    auto put = a.kad->put_record(key, text_bytes("v"));
    CO_ASSERT_TRUE(put) << put.error();
    auto provide = a.kad->start_providing(key);
    CO_ASSERT_TRUE(provide) << provide.error();
    CO_ASSERT_TRUE(co_await eventually([&] {
      return a.result<kad::PutRecordResult>(*put) && a.result<kad::StartProvidingResult>(*provide);
    }));
    const auto* first = b.kad->store().get(key, kad::Clock::now());
    CO_ASSERT_TRUE(first != nullptr);
    EXPECT_EQ(first->publisher, a.id());
    const auto first_expiry = first->expires;
    const auto within_an_hour = kad::Clock::now() + std::chrono::hours(1);
    EXPECT_LE(first_expiry, within_an_hour);
    // Put again: b's copy lives on past its first expiry.
    CO_ASSERT_TRUE(co_await eventually([&] {
      const auto* again = b.kad->store().get(key, kad::Clock::now());
      return again && again->expires > first_expiry;
    }));
    const auto providers = b.kad->store().providers(key, kad::Clock::now());
    EXPECT_EQ(providers, std::vector<PeerId>{a.id()});
  });
}

TEST(KadNetwork, TheTableFillsItselfByPeriodicRefresh) {
  asio::io_context io;
  kad::Config config = server();
  config.refresh_interval = milliseconds(100);
  Host a(io, config);
  Host b(io, config);
  Host c(io, config);
  run(io, [&]() -> Task<void> {
    // Nobody to ask yet: a bootstrap cannot start.
    auto early = a.kad->bootstrap();
    CO_ASSERT_TRUE(!early);
    EXPECT_EQ(early.error().code(), Errc::InvalidArgument);
    auto ab = co_await a.swarm->dial(std::nullopt, just(b.address));
    CO_ASSERT_TRUE(ab) << ab.error();
    auto bc = co_await b.swarm->dial(std::nullopt, just(c.address));
    CO_ASSERT_TRUE(bc) << bc.error();
    // a hears of c only from b's answers to the refresh lookups.
    CO_ASSERT_TRUE(co_await eventually([&] { return a.knows(c) && c.knows(a); }));
  });
}

TEST(KadNetwork, QueriesAreBoundedAndEndWithTheHost) {
  asio::io_context io;
  kad::Config config = server();
  config.max_queries = 2;
  Host a(io, config);
  // A peer that takes a Kademlia stream and never answers.
  auto mute = make_swarm(io);
  mute->add_behaviour(std::make_shared<Scripted>(
      std::string(kad::kProtocolId), [](std::shared_ptr<Connection>, NegotiatedStream stream) {
        return hold(std::move(stream));
      }));
  const Multiaddr mute_address = listen_local(*mute);
  run(io, [&]() -> Task<void> {
    EXPECT_EQ(a.kad->add_address(mute->local_peer_id(), mute_address), kad::InsertResult::Inserted);
    auto first = a.kad->get_record(text_bytes("one"));
    auto second = a.kad->get_record(text_bytes("two"));
    CO_ASSERT_TRUE(first && second);
    auto third = a.kad->get_record(text_bytes("three"));
    CO_ASSERT_TRUE(!third);
    EXPECT_EQ(third.error().code(), Errc::LimitReached);
    // Both wait on the mute peer; stopping the host ends them at once,
    // long before their timeouts.
    CO_ASSERT_TRUE(co_await eventually([&] { return mute->is_connected(a.id()); }));
    a.swarm->shutdown();
    CO_ASSERT_TRUE(co_await eventually([&] { return a.kad->running_queries() == 0; }, kPrompt));
    auto after = a.kad->get_record(text_bytes("four"));
    CO_ASSERT_TRUE(!after);
    EXPECT_EQ(after.error().code(), Errc::Shutdown);
  });
}

// Writes bytes on a new Kademlia stream to host and reads the answer: the
// decoded message, or why there was none.
Task<Result<kad::Message>> exchange(Swarm& from, const Multiaddr& to, Bytes bytes) {
  auto connection = from.preferred_connection(*to.peer_id());
  if (!connection) {
    auto dialled = co_await from.dial(std::nullopt, just(to));
    if (!dialled) co_return std::unexpected(dialled.error());
    connection = *dialled;
  }
  const auto protocols = just(kad::kProtocolId);
  auto stream = co_await from.open_stream(connection, protocols);
  if (!stream) co_return std::unexpected(stream.error());
  if (auto sent = co_await stream->stream->write(bytes); !sent)
    co_return std::unexpected(sent.error());
  co_await stream->stream->close_write();
  auto answer = co_await read_length_prefixed(*stream->stream, kad::kMaxMessageLen);
  if (!answer) co_return std::unexpected(answer.error());
  co_return kad::decode(*answer);
}

TEST(KadNetwork, HostileRequestsAreRefusedAndTheServerGoesOn) {
  asio::io_context io;
  kad::Config config = server();
  config.store.max_records = 1;
  Host a(io, config);
  auto raw = make_swarm(io);
  auto record_put = [](std::string_view key, std::size_t size) {
    kad::Message m;
    m.type = kad::MessageType::PutValue;
    m.key = text_bytes(key);
    m.record = kad::Record{m.key, Bytes(size, 1), "", std::nullopt, std::nullopt};
    return length_prefixed(kad::encode(m));
  };
  kad::Message ping;
  ping.type = kad::MessageType::Ping;
  kad::Message mismatched;
  mismatched.type = kad::MessageType::PutValue;
  mismatched.key = text_bytes("a");
  mismatched.record = kad::Record{text_bytes("b"), text_bytes("v"), "", std::nullopt, std::nullopt};
  Bytes oversized_prefix;
  varint::append(oversized_prefix, kad::kMaxMessageLen + 1);
  oversized_prefix.resize(oversized_prefix.size() + 1000, 0);
  Bytes oversized_value;
  {
    // A value one byte above the limit, in a message the reader accepts.
    Bytes record;
    protobuf::append_bytes_field(record, 1, text_bytes("big"));
    protobuf::append_bytes_field(record, 2, Bytes(kad::kMaxValueLen + 1, 1));
    Bytes message;
    protobuf::append_varint_field(message, 1, 0);
    protobuf::append_bytes_field(message, 2, text_bytes("big"));
    protobuf::append_bytes_field(message, 3, record);
    oversized_value = length_prefixed(message);
  }
  struct Case {
    const char* name;
    Bytes bytes;
    bool answered;
  };
  const std::vector<Case> cases{
      {"ping is obsolete", length_prefixed(kad::encode(ping)), false},
      {"length prefix above the limit", oversized_prefix, false},
      {"garbage", length_prefixed(Bytes{0x0b, 0x0c}), false},
      {"record under another key", length_prefixed(kad::encode(mismatched)), false},
      {"value above the limit", oversized_value, false},
      {"first record fits", record_put("one", 10), true},
      {"second record passes the store's count", record_put("two", 10), false},
      {"replacing the first still fits", record_put("one", kad::kMaxValueLen), true},
  };
  run(io, [&]() -> Task<void> {
    for (const auto& c : cases) {
      auto answer = co_await exchange(*raw, a.address, c.bytes);
      EXPECT_EQ(answer.has_value(), c.answered)
          << c.name << ": " << (answer ? "answered" : answer.error().to_string());
    }
    EXPECT_EQ(a.kad->store().record_count(), 1u);
    EXPECT_EQ(a.kad->store().get(text_bytes("one"), kad::Clock::now())->value.size(),
              kad::kMaxValueLen);
    // Still serving, and the raw host never entered its table.
    kad::Message find;
    find.type = kad::MessageType::FindNode;
    find.key = raw->local_peer_id().bytes();
    auto answer = co_await exchange(*raw, a.address, length_prefixed(kad::encode(find)));
    CO_ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->type, kad::MessageType::FindNode);
    EXPECT_TRUE(answer->closer_peers.empty());
    EXPECT_FALSE(a.kad->routing_table().find(raw->local_peer_id()));
  });
}

TEST(KadNetwork, AnswersStayWithinWhatAskersRead) {
  asio::io_context io;
  Host a(io, server());
  auto raw = make_swarm(io);
  // Twenty peers with sixteen addresses of near a kilobyte each: more than
  // one answer may hold.
  const std::string name = "/dns4/" + std::string(250, 'x');
  std::vector<PeerId> known;
  for (int i = 0; i < 20; ++i) {
    known.push_back(make_keypair().peer_id());
    for (int port = 1; port <= 16; ++port) {
      auto address = Multiaddr::parse(name + name + name + "/tcp/" + std::to_string(port));
      ASSERT_TRUE(address) << address.error();
      a.kad->add_address(known.back(), *address);
    }
  }
  ASSERT_EQ(a.kad->routing_table().size(), 20u);
  run(io, [&]() -> Task<void> {
    kad::Message find;
    find.type = kad::MessageType::FindNode;
    find.key = text_bytes("anything");
    auto answer = co_await exchange(*raw, a.address, length_prefixed(kad::encode(find)));
    CO_ASSERT_TRUE(answer) << answer.error();
    EXPECT_FALSE(answer->closer_peers.empty());
    EXPECT_LT(answer->closer_peers.size(), 20u);
  });
}

TEST(KadNetwork, InboundStreamsPerConnectionAreBounded) {
  asio::io_context io;
  kad::Config config = server();
  config.max_inbound_streams = 2;
  config.inbound_idle_timeout = std::chrono::milliseconds(500);
  Host a(io, config);
  auto raw = make_swarm(io);
  run(io, [&]() -> Task<void> {
    auto connection = co_await raw->dial(std::nullopt, just(a.address));
    CO_ASSERT_TRUE(connection) << connection.error();
    const auto protocols = just(kad::kProtocolId);
    std::vector<std::shared_ptr<MuxedStream>> silent;
    for (int i = 0; i < 2; ++i) {
      auto stream = co_await raw->open_stream(*connection, protocols);
      CO_ASSERT_TRUE(stream) << stream.error();
      silent.push_back(stream->stream);
    }
    // Both are being served (waiting for a request) before the third.
    CO_ASSERT_TRUE(co_await eventually([&] {
      return (*connection)->is_closed() ||
             a.swarm->connections(raw->local_peer_id()).front()->protocol_streams(1) == 2;
    }));
    kad::Message find;
    find.type = kad::MessageType::FindNode;
    find.key = text_bytes("x");
    const Bytes request = length_prefixed(kad::encode(find));
    Result<Bytes> third = fail(Errc::Io, "");
    if (auto stream = co_await raw->open_stream(*connection, protocols); stream) {
      co_await stream->stream->write(request);
      third = co_await read_length_prefixed(*stream->stream, kad::kMaxMessageLen);
    } else {
      third = std::unexpected(stream.error());
    }
    EXPECT_FALSE(third) << "a third stream at once was served";
    // Silent streams are reset at the idle timeout, which frees places.
    std::vector<std::uint8_t> byte(1);
    auto ended = co_await within(silent[0]->read_some(byte));
    CO_ASSERT_TRUE(ended) << "a silent stream was kept without end";
    EXPECT_FALSE(*ended);
    auto later = co_await exchange(*raw, a.address, request);
    EXPECT_TRUE(later) << later.error();
  });
}

}  // namespace
}  // namespace tavoku::p2p
