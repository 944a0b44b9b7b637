// Gossipsub between in-process hosts on loopback TCP, with a short
// heartbeat: a network where a message published on one host reaches all,
// and a raw peer that speaks the wire protocol by hand to send what an
// honest router never would (unsigned, forged, oversize and repeated
// messages, grafts during a backoff) and to watch what the router answers.

#include "tavoku/p2p/protocols/gossipsub/gossipsub.hpp"

#include <gtest/gtest.h>

#include "hostile_peer.hpp"
#include "tavoku/p2p/protocols/gossipsub/signing.hpp"

namespace tavoku::p2p::gossipsub {
namespace {

using namespace testing;
using core::Bytes;

const std::string kTopic = "chat";

Config quick() {
  Config c;
  c.heartbeat_interval = milliseconds(50);
  return c;
}

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// A host with gossipsub that consumes every event and keeps the messages.
struct Host {
  Host(asio::io_context& io, const Config& config) {
    swarm = make_swarm(io);
    gossip = *Behaviour::create(config);
    swarm->add_behaviour(gossip);
    address = listen_local(*swarm);
    asio::co_spawn(io, pump(swarm, gossip, received), asio::detached);
  }

  static Task<void> pump(std::shared_ptr<Swarm> swarm, std::shared_ptr<Behaviour> gossip,
                         std::vector<Received>& out) {
    for (;;) {
      bool any = false;
      while (swarm->poll_event())
        any = true;
      while (auto event = gossip->poll_event()) {
        if (auto* message = std::get_if<Received>(&*event)) out.push_back(std::move(*message));
        any = true;
      }
      if (!any) co_await swarm->wait_for_events();
    }
  }

  std::size_t count(std::string_view data) const {
    return static_cast<std::size_t>(std::count_if(
        received.begin(), received.end(), [&](const Received& r) { return r.data == text(data); }));
  }
  const PeerId& id() const { return swarm->local_peer_id(); }

  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<Behaviour> gossip;
  Multiaddr address;
  std::vector<Received> received;
};

// Reads the RPCs a router sends on its stream to us; with reads off, holds
// the stream without reading, as a stalled peer would.
Task<void> read_rpcs(std::shared_ptr<std::vector<Rpc>> log, bool reads, NegotiatedStream stream) {
  if (!reads) {
    co_await hold(std::move(stream));
    co_return;
  }
  for (;;) {
    auto bytes = co_await read_length_prefixed(*stream.stream, kMaxRpcLen);
    if (!bytes) co_return;
    auto rpc = decode(*bytes);
    if (!rpc) co_return;
    log->push_back(std::move(*rpc));
  }
}

// A peer without a router of its own: the test writes its RPCs.
struct RawPeer {
  explicit RawPeer(asio::io_context& io, bool reads = true,
                   std::string_view protocol = kProtocolV11)
      : swarm(make_swarm(io)), log(std::make_shared<std::vector<Rpc>>()), protocol(protocol) {
    auto sink = log;
    swarm->add_behaviour(std::make_shared<Scripted>(
        std::string(protocol), [sink, reads](std::shared_ptr<Connection>, NegotiatedStream stream) {
          return read_rpcs(sink, reads, std::move(stream));
        }));
  }

  Task<bool> connect(const Multiaddr& address) {
    auto connection = co_await swarm->dial(std::nullopt, just(address));
    if (!connection) co_return false;
    this->connection = *connection;
    co_return co_await open();
  }
  // A new stream to the router (it keeps the newest).
  Task<bool> open() {
    const auto protocols = just(protocol);
    auto stream = co_await swarm->open_stream(connection, protocols);
    if (!stream) co_return false;
    out = stream->stream;
    co_return true;
  }
  Task<bool> send_bytes(Bytes payload) {
    const Bytes framed = length_prefixed(payload);
    auto written = co_await out->write(framed);
    co_return written.has_value();
  }
  Task<bool> send(const Rpc& rpc) {
    Bytes payload = encode(rpc);
    co_return co_await send_bytes(std::move(payload));
  }

  Message sign(std::string_view data, std::uint64_t seqno) const {
    return make_signed(swarm->keypair(), kTopic, text(data), seqno);
  }
  const PeerId& id() const { return swarm->local_peer_id(); }

  template <class T>
  std::vector<T> all(std::vector<T> Control::*list) const {
    std::vector<T> found;
    for (const auto& rpc : *log) {
      if (!rpc.control) continue;
      for (const auto& entry : (*rpc.control).*list)
        found.push_back(entry);
    }
    return found;
  }
  std::size_t copies_of(std::string_view data) const {
    std::size_t n = 0;
    for (const auto& rpc : *log) {
      for (const auto& message : rpc.publish)
        n += message.data == text(data) ? 1 : 0;
    }
    return n;
  }

  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<std::vector<Rpc>> log;
  std::shared_ptr<Connection> connection;
  std::shared_ptr<MuxedStream> out;
  std::string_view protocol;
};

Rpc with_message(Message message) {
  Rpc rpc;
  rpc.publish.push_back(std::move(message));
  return rpc;
}
Rpc with_two(Message a, Message b) {
  Rpc rpc;
  rpc.publish.push_back(std::move(a));
  rpc.publish.push_back(std::move(b));
  return rpc;
}
// Sends one RPC from a raw peer; named first, as g++ 12 mishandles
// temporaries inside co_await.
#define SEND(peer, ...)                                \
  do {                                                 \
    const Rpc rpc_to_send = (__VA_ARGS__);             \
    CO_ASSERT_TRUE(co_await (peer).send(rpc_to_send)); \
  } while (false)
Rpc subscription(const std::string& topic) {
  Rpc rpc;
  rpc.subscriptions.push_back(SubOpts{true, topic});
  return rpc;
}
Prune prune_of(const std::string& topic, std::uint64_t backoff_seconds) {
  Prune prune;
  prune.topic = topic;
  prune.backoff_seconds = backoff_seconds;
  return prune;
}
IHave ihave_of(const std::string& topic, const MessageId& id) {
  IHave ihave;
  ihave.topic = topic;
  ihave.ids.push_back(id);
  return ihave;
}
Graft graft_of(const std::string& topic) {
  Graft graft;
  graft.topic = topic;
  return graft;
}
IWant iwant_of(const MessageId& id) {
  IWant want;
  want.ids.push_back(id);
  return want;
}
Rpc control_of(Control control) {
  Rpc rpc;
  rpc.control = std::move(control);
  return rpc;
}

TEST(Gossipsub, PublishedMessageReachesEveryHostOfTheNetworkOnce) {
  asio::io_context io;
  std::vector<std::unique_ptr<Host>> hosts;
  for (int i = 0; i < 5; ++i)
    hosts.push_back(std::make_unique<Host>(io, quick()));
  // A line 0-1-2-3-4 with a shortcut 1-3: messages must be passed on,
  // and some arrive twice.
  const std::vector<std::pair<int, int>> links{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {1, 3}};
  const std::vector<std::size_t> degree{1, 3, 2, 3, 1};
  run(io, [&]() -> Task<void> {
    for (auto& host : hosts)
      CO_ASSERT_TRUE(host->gossip->subscribe(kTopic).value_or(false));
    for (const auto& link : links) {
      auto dialed =
          co_await hosts[link.first]->swarm->dial(std::nullopt, just(hosts[link.second]->address));
      CO_ASSERT_TRUE(dialed) << dialed.error();
    }
    CO_ASSERT_TRUE(co_await eventually([&] {
      for (std::size_t i = 0; i < hosts.size(); ++i) {
        if (hosts[i]->gossip->mesh_peers(kTopic).size() != degree[i]) return false;
      }
      return true;
    }));
    auto published = hosts[0]->gossip->publish(kTopic, text("from the first"));
    CO_ASSERT_TRUE(published) << published.error();
    CO_ASSERT_TRUE(co_await eventually([&] {
      for (std::size_t i = 1; i < hosts.size(); ++i) {
        if (hosts[i]->count("from the first") == 0) return false;
      }
      return true;
    }));
    published = hosts[4]->gossip->publish(kTopic, text("from the last"));
    CO_ASSERT_TRUE(published) << published.error();
    CO_ASSERT_TRUE(co_await eventually([&] {
      for (std::size_t i = 0; i + 1 < hosts.size(); ++i) {
        if (hosts[i]->count("from the last") == 0) return false;
      }
      return true;
    }));
    for (std::size_t i = 1; i < hosts.size(); ++i) {
      EXPECT_EQ(hosts[i]->count("from the first"), 1u) << "host " << i;
      const auto& first = hosts[i]->received.front();
      EXPECT_EQ(first.source, std::optional<PeerId>(hosts[0]->id()));
      EXPECT_EQ(first.topic, kTopic);
    }
    for (std::size_t i = 0; i + 1 < hosts.size(); ++i)
      EXPECT_EQ(hosts[i]->count("from the last"), 1u) << "host " << i;
    EXPECT_EQ(hosts[0]->count("from the first"), 0u);  // our own is not delivered to us
    for (auto& host : hosts)
      host->swarm->shutdown();
  });
}

// A hub with more peers than D_hi: its mesh stays within the bounds, the
// grafts past them are pruned, and peers outside the mesh still get every
// message through gossip.
TEST(Gossipsub, KeepsTheMeshWithinItsBoundsAndGossipsToTheRest) {
  asio::io_context io;
  auto config = quick();
  config.mesh_n = 3;
  config.mesh_n_low = 2;
  config.mesh_n_high = 4;
  config.mesh_n_score = 2;
  config.mesh_outbound_min = 1;
  Host hub(io, config);
  std::vector<std::unique_ptr<Host>> spokes;
  for (int i = 0; i < 8; ++i)
    spokes.push_back(std::make_unique<Host>(io, config));
  run(io, [&]() -> Task<void> {
    CO_ASSERT_TRUE(hub.gossip->subscribe(kTopic).value_or(false));
    for (auto& spoke : spokes) {
      CO_ASSERT_TRUE(spoke->gossip->subscribe(kTopic).value_or(false));
      auto dialed = co_await spoke->swarm->dial(std::nullopt, just(hub.address));
      CO_ASSERT_TRUE(dialed) << dialed.error();
    }
    std::size_t largest = 0;
    // Every spoke has grafted the hub (and some were pruned), and the hub's
    // mesh has settled.
    CO_ASSERT_TRUE(co_await eventually([&] {
      largest = std::max(largest, hub.gossip->mesh_peers(kTopic).size());
      for (auto& spoke : spokes) {
        if (spoke->gossip->topic_peers(kTopic).size() != 1) return false;
      }
      const auto size = hub.gossip->mesh_peers(kTopic).size();
      return hub.gossip->topic_peers(kTopic).size() == spokes.size() && size >= 2;
    }));
    // A few more heartbeats, looked at twice each.
    const milliseconds half_beat(25);
    for (int look = 0; look < 10; ++look) {
      co_await sleep_for(half_beat);
      largest = std::max(largest, hub.gossip->mesh_peers(kTopic).size());
    }
    EXPECT_LE(largest, config.mesh_n_high);
    std::size_t outside = 0;
    for (auto& spoke : spokes)
      outside += spoke->gossip->mesh_peers(kTopic).empty() ? 1 : 0;
    EXPECT_GT(outside, 0u);  // pruned by the hub, waiting out the backoff
    auto published = spokes[0]->gossip->publish(kTopic, text("to everyone"));
    CO_ASSERT_TRUE(published) << published.error();
    CO_ASSERT_TRUE(co_await eventually([&] {
      if (hub.count("to everyone") != 1) return false;
      for (std::size_t i = 1; i < spokes.size(); ++i) {
        if (spokes[i]->count("to everyone") != 1) return false;
      }
      return true;
    }));
    hub.swarm->shutdown();
    for (auto& spoke : spokes)
      spoke->swarm->shutdown();
  });
}

// Without flood publishing, a host that has not joined the topic sends
// through its fanout, which becomes its mesh when it joins.
TEST(Gossipsub, PublishesThroughTheFanoutWithoutJoining) {
  asio::io_context io;
  auto config = quick();
  config.flood_publish = false;
  Host publisher(io, config);
  std::vector<std::unique_ptr<Host>> readers;
  for (int i = 0; i < 3; ++i)
    readers.push_back(std::make_unique<Host>(io, config));
  run(io, [&]() -> Task<void> {
    for (auto& reader : readers) {
      CO_ASSERT_TRUE(reader->gossip->subscribe(kTopic).value_or(false));
      auto dialed = co_await publisher.swarm->dial(std::nullopt, just(reader->address));
      CO_ASSERT_TRUE(dialed) << dialed.error();
    }
    CO_ASSERT_TRUE(co_await eventually(
        [&] { return publisher.gossip->topic_peers(kTopic).size() == readers.size(); }));
    auto published = publisher.gossip->publish(kTopic, text("by fanout"));
    CO_ASSERT_TRUE(published) << published.error();
    CO_ASSERT_TRUE(co_await eventually([&] {
      for (auto& reader : readers) {
        if (reader->count("by fanout") != 1) return false;
      }
      return true;
    }));
    EXPECT_TRUE(publisher.gossip->mesh_peers(kTopic).empty());
    CO_ASSERT_TRUE(publisher.gossip->subscribe(kTopic).value_or(false));
    EXPECT_EQ(publisher.gossip->mesh_peers(kTopic).size(), readers.size());
    // Nobody takes a topic nobody joined.
    auto lonely = publisher.gossip->publish("nobody", text("unheard"));
    CO_ASSERT_TRUE(!lonely);
    EXPECT_EQ(lonely.error().code(), Errc::LimitReached);
    publisher.swarm->shutdown();
    for (auto& reader : readers)
      reader->swarm->shutdown();
  });
}

TEST(Gossipsub, DropsUnsignedForgedAndOversizeMessages) {
  asio::io_context io;
  auto config = quick();
  // Light enough that this peer is never graylisted here.
  config.score.invalid_message_weight = -0.01;
  Host victim(io, config);
  RawPeer raw(io);
  const auto other = make_keypair();
  struct Case {
    const char* name;
    std::function<void(Message&)> change;
  };
  const std::vector<Case> cases{
      {"unsigned", [](Message& m) { m.signature.reset(); }},
      {"signed by another key",
       [&](Message& m) {
         const auto sig = other.sign(signing_payload(m));
         m.signature = Bytes(sig.begin(), sig.end());
       }},
      {"data changed after signing", [](Message& m) { m.data->push_back('!'); }},
      {"no seqno", [](Message& m) { m.seqno.reset(); }},
      {"no author", [](Message& m) { m.from.reset(); }},
      {"another peer's key", [&](Message& m) { m.key = other.encoded_public_key(); }},
  };
  run(io, [&]() -> Task<void> {
    CO_ASSERT_TRUE(victim.gossip->subscribe(kTopic).value_or(false));
    CO_ASSERT_TRUE(co_await raw.connect(victim.address));
    std::uint64_t seqno = 1;
    for (const auto& c : cases) {
      Message message = raw.sign(c.name, seqno++);
      c.change(message);
      SEND(raw, with_message(message));
    }
    // Valid, but of a topic the victim did not join: ignored, not punished.
    Message elsewhere = make_signed(raw.swarm->keypair(), "other", text("elsewhere"), seqno++);
    SEND(raw, with_message(elsewhere));
    SEND(raw, with_message(raw.sign("marker", seqno++)));
    CO_ASSERT_TRUE(co_await eventually([&] { return victim.count("marker") == 1; }));
    EXPECT_EQ(victim.received.size(), 1u);
    EXPECT_EQ(victim.gossip->stats().invalid_messages, cases.size());
    EXPECT_NEAR(victim.gossip->score(raw.id()), -0.01 * 36, 1e-6);

    // One byte past the limit: the stream is refused, the peer may go on
    // on a new one.
    Bytes oversize(kMaxRpcLen + 1, 0);
    CO_ASSERT_TRUE(co_await raw.send_bytes(std::move(oversize)));
    CO_ASSERT_TRUE(co_await eventually([&] { return victim.gossip->stats().refused_rpcs == 1; }));
    CO_ASSERT_TRUE(co_await raw.open());
    SEND(raw, with_message(raw.sign("after", seqno++)));
    CO_ASSERT_TRUE(co_await eventually([&] { return victim.count("after") == 1; }));

    // Our own publish: over the limit it is refused; just under it travels.
    SEND(raw, subscription(kTopic));
    CO_ASSERT_TRUE(
        co_await eventually([&] { return victim.gossip->topic_peers(kTopic).size() == 1; }));
    auto too_big = victim.gossip->publish(kTopic, Bytes(kMaxRpcLen, 'x'));
    CO_ASSERT_TRUE(!too_big);
    EXPECT_EQ(too_big.error().code(), Errc::TooLarge);
    const std::string large(kMaxRpcLen - 200, 'y');
    auto fits = victim.gossip->publish(kTopic, text(large));
    CO_ASSERT_TRUE(fits) << fits.error();
    CO_ASSERT_TRUE(co_await eventually([&] { return raw.copies_of(large) == 1; }));
    for (const auto& rpc : *raw.log) {
      for (const auto& message : rpc.publish) {
        auto author = verify_signed(message);
        EXPECT_TRUE(author && *author == victim.id());
      }
    }
    victim.swarm->shutdown();
    raw.swarm->shutdown();
  });
}

TEST(Gossipsub, DeliversEqualPayloadsOnce) {
  asio::io_context io;
  Host victim(io, quick());
  RawPeer raw(io);
  run(io, [&]() -> Task<void> {
    CO_ASSERT_TRUE(victim.gossip->subscribe(kTopic).value_or(false));
    CO_ASSERT_TRUE(co_await raw.connect(victim.address));
    SEND(raw, subscription(kTopic));
    const Message first = raw.sign("same", 1);
    // The same data by another author, with another seqno: the same message.
    const auto other = make_keypair();
    const Message by_other = make_signed(other, kTopic, text("same"), 77);
    SEND(raw, with_message(first));
    SEND(raw, with_message(first));
    // Ours (by our key) but never published by us: not delivered to us.
    SEND(raw, with_message(make_signed(victim.swarm->keypair(), kTopic, text("our own"), 5)));
    SEND(raw, with_two(by_other, raw.sign("marker", 2)));
    CO_ASSERT_TRUE(co_await eventually([&] { return victim.count("marker") == 1; }));
    EXPECT_EQ(victim.count("our own"), 0u);
    EXPECT_EQ(victim.count("same"), 1u);
    EXPECT_EQ(victim.gossip->stats().duplicate_messages, 2u);
    EXPECT_EQ(victim.gossip->stats().invalid_messages, 0u);
    EXPECT_EQ(victim.received.front().source, std::optional<PeerId>(raw.id()));

    // Publishing what was just received, or the same data twice, is one
    // message too.
    CO_ASSERT_TRUE(
        co_await eventually([&] { return victim.gossip->topic_peers(kTopic).size() == 1; }));
    auto again = victim.gossip->publish(kTopic, text("same"));
    CO_ASSERT_TRUE(!again);
    EXPECT_EQ(again.error().code(), Errc::InvalidArgument);
    CO_ASSERT_TRUE(victim.gossip->publish(kTopic, text("fresh")));
    EXPECT_FALSE(victim.gossip->publish(kTopic, text("fresh")));
    victim.swarm->shutdown();
    raw.swarm->shutdown();
  });
}

TEST(Gossipsub, GraylistsAPeerThatKeepsSendingInvalidMessages) {
  asio::io_context io;
  Host victim(io, quick());
  RawPeer raw(io);
  run(io, [&]() -> Task<void> {
    CO_ASSERT_TRUE(victim.gossip->subscribe(kTopic).value_or(false));
    CO_ASSERT_TRUE(co_await raw.connect(victim.address));
    SEND(raw, subscription(kTopic));
    // Three invalid messages: 3^2 times the weight of -10 is below -80.
    for (std::uint64_t seqno = 1; seqno <= 3; ++seqno) {
      Message bad = raw.sign("bad", seqno);
      bad.signature->front() ^= 1;
      SEND(raw, with_message(bad));
    }
    SEND(raw, with_message(raw.sign("ignored", 4)));
    CO_ASSERT_TRUE(
        co_await eventually([&] { return victim.gossip->stats().graylisted_rpcs == 1; }));
    EXPECT_EQ(victim.gossip->stats().invalid_messages, 3u);
    EXPECT_LT(victim.gossip->score(raw.id()), ScoreParams{}.graylist_threshold);
    EXPECT_EQ(victim.count("ignored"), 0u);
    // Nor does it get our messages any more (below the publish threshold).
    auto published = victim.gossip->publish(kTopic, text("not for you"));
    CO_ASSERT_TRUE(!published);
    EXPECT_EQ(published.error().code(), Errc::LimitReached);
    victim.swarm->shutdown();
    raw.swarm->shutdown();
  });
}

TEST(Gossipsub, KeepsThePruneBackoffAndRefusesGraftsDuringIt) {
  asio::io_context io;
  Host victim(io, quick());
  RawPeer raw(io);
  run(io, [&]() -> Task<void> {
    CO_ASSERT_TRUE(victim.gossip->subscribe(kTopic).value_or(false));
    CO_ASSERT_TRUE(co_await raw.connect(victim.address));
    Rpc join = subscription(kTopic);
    join.control.emplace();
    join.control->graft.push_back(graft_of(kTopic));
    SEND(raw, join);
    auto in_mesh = [&] {
      const auto mesh = victim.gossip->mesh_peers(kTopic);
      return std::find(mesh.begin(), mesh.end(), raw.id()) != mesh.end();
    };
    CO_ASSERT_TRUE(co_await eventually(in_mesh));
    Control leave;
    leave.prune.push_back(prune_of(kTopic, 3600));
    SEND(raw, control_of(leave));
    CO_ASSERT_TRUE(co_await eventually([&] { return !in_mesh(); }));
    // Grafting within the hour is refused with a PRUNE and costs score.
    Control graft;
    graft.graft.push_back(graft_of(kTopic));
    SEND(raw, control_of(graft));
    CO_ASSERT_TRUE(co_await eventually([&] { return !raw.all(&Control::prune).empty(); }));
    const auto prunes = raw.all(&Control::prune);
    EXPECT_EQ(prunes.front().topic, kTopic);
    EXPECT_EQ(prunes.front().backoff_seconds, std::optional<std::uint64_t>(60));
    EXPECT_FALSE(in_mesh());
    EXPECT_LT(victim.gossip->score(raw.id()), 0);
    // The heartbeat never grafts it back meanwhile, and never grafts it at
    // all once its score is negative.
    EXPECT_TRUE(raw.all(&Control::graft).empty());
    victim.swarm->shutdown();
    raw.swarm->shutdown();
  });
}

TEST(Gossipsub, LeavingATopicTellsPeersAndPrunesTheMesh) {
  asio::io_context io;
  Host victim(io, quick());
  RawPeer raw(io);
  // A gossipsub 1.0 peer: its PRUNE carries neither backoff nor peers.
  RawPeer old(io, true, kProtocolV10);
  run(io, [&]() -> Task<void> {
    CO_ASSERT_TRUE(victim.gossip->subscribe(kTopic).value_or(false));
    CO_ASSERT_TRUE(co_await raw.connect(victim.address));
    CO_ASSERT_TRUE(co_await old.connect(victim.address));
    // Hello: the victim's topics are the first thing a peer hears.
    CO_ASSERT_TRUE(co_await eventually([&] { return !raw.log->empty(); }));
    CO_ASSERT_TRUE(raw.log->front().subscriptions.size() == 1u);
    EXPECT_TRUE(raw.log->front().subscriptions[0].subscribe);
    EXPECT_EQ(raw.log->front().subscriptions[0].topic, kTopic);
    Rpc join = subscription(kTopic);
    join.control.emplace();
    join.control->graft.push_back(graft_of(kTopic));
    SEND(raw, join);
    // Its hello shows the victim knows which version the peer speaks.
    CO_ASSERT_TRUE(co_await eventually([&] { return !old.log->empty(); }));
    SEND(old, join);
    CO_ASSERT_TRUE(
        co_await eventually([&] { return victim.gossip->mesh_peers(kTopic).size() == 2; }));
    EXPECT_FALSE(victim.gossip->subscribe(kTopic).value_or(true));
    CO_ASSERT_TRUE(victim.gossip->unsubscribe(kTopic));
    EXPECT_FALSE(victim.gossip->unsubscribe(kTopic));
    CO_ASSERT_TRUE(co_await eventually(
        [&] { return !raw.all(&Control::prune).empty() && !old.all(&Control::prune).empty(); }));
    const auto prune = raw.all(&Control::prune).front();
    EXPECT_EQ(prune.topic, kTopic);
    EXPECT_EQ(prune.backoff_seconds, std::optional<std::uint64_t>(10));
    // Peer exchange: the other peer of the topic.
    CO_ASSERT_TRUE(prune.peers.size() == 1u);
    EXPECT_EQ(prune.peers[0].peer_id, std::optional<Bytes>(old.id().bytes()));
    const auto old_prune = old.all(&Control::prune).front();
    EXPECT_EQ(old_prune.topic, kTopic);
    EXPECT_FALSE(old_prune.backoff_seconds);
    EXPECT_TRUE(old_prune.peers.empty());
    bool told = false;
    for (const auto& rpc : *raw.log) {
      for (const auto& sub : rpc.subscriptions)
        told = told || (sub.topic == kTopic && !sub.subscribe);
    }
    EXPECT_TRUE(told);
    EXPECT_TRUE(victim.gossip->mesh_peers(kTopic).empty());
    EXPECT_TRUE(victim.gossip->topics().empty());
    // Messages of a topic we left are neither delivered nor punished.
    SEND(raw, with_message(raw.sign("late", 1)));
    SEND(raw, subscription("marker topic"));
    CO_ASSERT_TRUE(
        co_await eventually([&] { return victim.gossip->peer_topic_count(raw.id()) == 2; }));
    EXPECT_EQ(victim.count("late"), 0u);
    EXPECT_EQ(victim.gossip->stats().invalid_messages, 0u);
    victim.swarm->shutdown();
    raw.swarm->shutdown();
    old.swarm->shutdown();
  });
}

TEST(Gossipsub, GossipsToPeersOutsideTheMeshAndServesIWantWithinItsLimit) {
  asio::io_context io;
  Host author(io, quick());
  Host relay(io, quick());
  RawPeer raw(io);
  run(io, [&]() -> Task<void> {
    CO_ASSERT_TRUE(author.gossip->subscribe(kTopic).value_or(false));
    CO_ASSERT_TRUE(relay.gossip->subscribe(kTopic).value_or(false));
    auto dialed = co_await author.swarm->dial(std::nullopt, just(relay.address));
    CO_ASSERT_TRUE(dialed) << dialed.error();
    CO_ASSERT_TRUE(co_await raw.connect(relay.address));
    // Subscribed but out of the mesh for an hour: it only hears gossip.
    Rpc join = subscription(kTopic);
    join.control.emplace();
    join.control->prune.push_back(prune_of(kTopic, 3600));
    SEND(raw, join);
    CO_ASSERT_TRUE(co_await eventually([&] {
      return relay.gossip->topic_peers(kTopic).size() == 2 &&
             author.gossip->topic_peers(kTopic).size() == 1;
    }));
    auto published = author.gossip->publish(kTopic, text("gossiped"));
    CO_ASSERT_TRUE(published) << published.error();
    const MessageId id = *published;
    auto heard = [&] {
      for (const auto& ihave : raw.all(&Control::ihave)) {
        if (ihave.topic == kTopic &&
            std::find(ihave.ids.begin(), ihave.ids.end(), id) != ihave.ids.end())
          return true;
      }
      return false;
    };
    CO_ASSERT_TRUE(co_await eventually(heard));
    EXPECT_EQ(raw.copies_of("gossiped"), 0u);
    // Asked four times, it is sent three times (gossip_retransmission).
    Control want;
    want.iwant.push_back(iwant_of(id));
    for (int i = 0; i < 4; ++i)
      SEND(raw, control_of(want));
    // Answers leave in order: the PRUNE for this graft comes after them.
    Control graft;
    graft.graft.push_back(graft_of(kTopic));
    SEND(raw, control_of(graft));
    CO_ASSERT_TRUE(co_await eventually([&] { return !raw.all(&Control::prune).empty(); }));
    EXPECT_EQ(raw.copies_of("gossiped"), 3u);
    for (const auto& rpc : *raw.log) {
      for (const auto& message : rpc.publish) {
        auto signer = verify_signed(message);
        EXPECT_TRUE(signer && *signer == author.id());
      }
    }
    author.swarm->shutdown();
    relay.swarm->shutdown();
    raw.swarm->shutdown();
  });
}

TEST(Gossipsub, PenalisesAPeerThatAnnouncesMessagesItNeverDelivers) {
  asio::io_context io;
  auto config = quick();
  config.iwant_followup_time = milliseconds(100);
  Host victim(io, config);
  RawPeer raw(io);
  run(io, [&]() -> Task<void> {
    CO_ASSERT_TRUE(victim.gossip->subscribe(kTopic).value_or(false));
    CO_ASSERT_TRUE(co_await raw.connect(victim.address));
    SEND(raw, subscription(kTopic));
    auto asked_for = [&](const MessageId& id) {
      for (const auto& want : raw.all(&Control::iwant)) {
        if (std::find(want.ids.begin(), want.ids.end(), id) != want.ids.end()) return true;
      }
      return false;
    };
    // Announced and delivered when asked: a promise kept.
    const Message kept = raw.sign("kept", 1);
    Control announce;
    announce.ihave.push_back(ihave_of(kTopic, message_id(kept)));
    SEND(raw, control_of(announce));
    CO_ASSERT_TRUE(co_await eventually([&] { return asked_for(message_id(kept)); }));
    SEND(raw, with_message(kept));
    CO_ASSERT_TRUE(co_await eventually([&] { return victim.count("kept") == 1; }));
    // Announced, asked for, never delivered: a promise broken.
    const MessageId never = message_id(raw.sign("never", 2));
    Control lie;
    lie.ihave.push_back(ihave_of(kTopic, never));
    SEND(raw, control_of(lie));
    CO_ASSERT_TRUE(co_await eventually([&] { return asked_for(never); }));
    CO_ASSERT_TRUE(co_await eventually([&] { return victim.gossip->score(raw.id()) < 0; }));
    // One broken promise (-10, decaying), not two (-40).
    EXPECT_GT(victim.gossip->score(raw.id()), -20);
    victim.swarm->shutdown();
    raw.swarm->shutdown();
  });
}

TEST(Gossipsub, BoundsTheSeenCachePeerTopicsAndSendQueue) {
  asio::io_context io;
  auto config = quick();
  config.max_seen = 4;
  config.max_send_queue = 8;
  Host victim(io, config);
  RawPeer raw(io);
  RawPeer stalled(io, /*reads=*/false);
  run(io, [&]() -> Task<void> {
    CO_ASSERT_TRUE(victim.gossip->subscribe(kTopic).value_or(false));
    CO_ASSERT_TRUE(co_await raw.connect(victim.address));
    // Seen ids: the oldest is forgotten past the bound, so it counts as new.
    for (std::uint64_t i = 0; i < 6; ++i) {
      const std::string data = "m" + std::to_string(i);
      SEND(raw, with_message(raw.sign(data, i + 1)));
    }
    CO_ASSERT_TRUE(co_await eventually([&] { return victim.received.size() == 6; }));
    EXPECT_EQ(victim.gossip->seen_count(), 4u);
    SEND(raw, with_message(raw.sign("m0", 7)));
    CO_ASSERT_TRUE(co_await eventually([&] { return victim.count("m0") == 2; }));

    // Topics a peer may join as far as we remember: 256.
    Rpc many;
    for (int i = 0; i < 300; ++i)
      many.subscriptions.push_back(
          subscription("topic " + std::to_string(i)).subscriptions.front());
    SEND(raw, many);
    CO_ASSERT_TRUE(
        co_await eventually([&] { return victim.gossip->stats().ignored_subscriptions == 44; }));
    EXPECT_EQ(victim.gossip->peer_topic_count(raw.id()), 256u);

    // A peer that never reads: what we send it waits in a queue of 8, the
    // rest is dropped.
    CO_ASSERT_TRUE(co_await stalled.connect(victim.address));
    SEND(stalled, subscription(kTopic));
    CO_ASSERT_TRUE(
        co_await eventually([&] { return victim.gossip->topic_peers(kTopic).size() == 1; }));
    for (int i = 0; i < 400; ++i) {
      std::string data(4096, 'q');
      data += std::to_string(i);
      auto published = victim.gossip->publish(kTopic, text(data));
      CO_ASSERT_TRUE(published) << published.error();
    }
    CO_ASSERT_TRUE(co_await eventually([&] { return victim.gossip->stats().dropped_sends > 0; }));
    EXPECT_LE(victim.gossip->cached_count(), config.max_cached_messages);
    victim.swarm->shutdown();
    raw.swarm->shutdown();
    stalled.swarm->shutdown();
  });
}

}  // namespace
}  // namespace tavoku::p2p::gossipsub
