// Peers that misbehave on purpose at the connection level (handshakes,
// Yamux), against a real swarm over loopback TCP: each test shows that what
// such a peer can make us hold stays bounded, or that we give up on it in
// time.

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "hostile_peer.hpp"
#include "tavoku/core/log.hpp"
#include "tavoku/core/random.hpp"
#include "tavoku/p2p/protocols/cbor_bytes.hpp"
#include "tavoku/p2p/protocols/identify.hpp"
#include "tavoku/p2p/protocols/ping.hpp"
#include "tavoku/p2p/protocols/request_response.hpp"

namespace tavoku::p2p {
namespace {

using namespace testing;
using core::Bytes;
using request_response::InboundFailure;
using request_response::InboundRequest;

constexpr std::string_view kRequestProtocol = "/test/rr/1.0.0";
// A peer that keeps asking for answers (pings, new streams, streams over
// the limit) and never reads them: we stop reading it once our answers
// pile up, so its own writes back up instead of our buffers growing.
TEST(HostilePeer, PeerThatNeverReadsIsNotReadEither) {
  asio::io_context io;
  SwarmConfig config;
  config.yamux.max_streams = 4;
  config.yamux.max_queued_bytes = 64 * 1024;
  config.yamux.control_allowance = 16 * 1024;
  auto swarm = make_swarm(io, config);
  const Keypair hostile = make_keypair();
  const std::size_t limit = config.yamux.max_queued_bytes + config.yamux.control_allowance;
  // The answers to one Noise message of frames (read before the reader
  // looks at the limit again), staged while a batch as large is sent.
  constexpr std::size_t kChunkAnswers = 64 * 1024 + 256;
  const std::size_t bound = 2 * (limit + kChunkAnswers);
  // Far more than the sockets' buffers on both sides hold.
  constexpr std::size_t kFlood = 256 * 1024 * 1024;
  constexpr std::size_t kBatch = 2730 * 24;  // whole frames, about one Noise message
  std::size_t written = 0;
  bool finished = false;
  bool failed = false;
  run(io, [&]() -> Task<void> {
    const Multiaddr address = listen_local(*swarm);
    auto raw = co_await raw_dial(address, hostile);
    if (!raw) co_return ADD_FAILURE() << "cannot reach the swarm";
    EXPECT_TRUE(co_await eventually([&] { return swarm->is_connected(hostile.peer_id()); }));
    const auto connection = swarm->connections(hostile.peer_id()).front();

    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          std::uint32_t id = 1;
          while (written < kFlood) {
            Bytes batch;
            while (batch.size() < kBatch) {
              append_frame(batch, yamux::FrameType::Ping, yamux::flags::kSyn, 0, id);
              append_frame(batch, yamux::FrameType::WindowUpdate, yamux::flags::kSyn, id, 0);
              id += 2;
            }
            if (!co_await raw->write(batch)) {
              failed = true;
              co_return;
            }
            written += batch.size();
          }
          finished = true;
        },
        asio::detached);

    // Until the peer has got nothing more in for half a second.
    std::size_t most = 0;
    std::size_t last = 0;
    int quiet = 0;
    for (auto waited = milliseconds(0); waited < kPatience && quiet < 50 && !finished && !failed;
         waited += kTick) {
      co_await sleep_for(kTick);
      most = std::max(most, connection->muxer().buffered_output());
      quiet = written == last ? quiet + 1 : 0;
      last = written;
    }
    EXPECT_FALSE(failed);
    EXPECT_FALSE(finished) << "all " << written << " bytes were taken";
    EXPECT_FALSE(connection->is_closed());
    // Our answers did pile up (the peer really reads nothing) ...
    EXPECT_GE(most, limit);
    // ... but only to the bound.
    EXPECT_LE(most, bound);
    EXPECT_LE(connection->muxer().buffered_output(), bound);
  });
}

// With nobody taking the swarm's events, connections that fail before
// their upgrade are counted and dropped past the bound, and new ones wait
// until the consumer catches up.
TEST(HostilePeer, FailedConnectionsDoNotGrowTheSwarmEvents) {
  asio::io_context io;
  SwarmConfig config;
  config.event_capacity = 4;
  auto swarm = make_swarm(io, config);
  auto other = make_swarm(io);
  run(io, [&]() -> Task<void> {
    const Multiaddr address = listen_local(*swarm);
    const auto endpoint = endpoint_of(address);
    const std::chrono::steady_clock::duration limit = kPatience;
    std::vector<std::unique_ptr<TcpStream>> peers;
    for (int i = 0; i < 12; ++i) {
      auto peer = co_await tcp_connect(endpoint, limit);
      if (peer) peers.push_back(std::move(*peer));
    }
    EXPECT_EQ(peers.size(), 12u);
    // Let the listener take them all in before any of them fails.
    co_await sleep_for(milliseconds(100));
    const Bytes garbage(16, 0xff);  // not even a varint
    for (auto& peer : peers)
      co_await peer->write(garbage);
    EXPECT_TRUE(co_await eventually([&] { return swarm->events().dropped() > 0; }));
    EXPECT_EQ(swarm->events().size(), config.event_capacity);

    // A well-behaved peer is turned away while the queue is full ...
    auto refused = co_await other->dial(std::nullopt, just(address));
    EXPECT_FALSE(refused);
    EXPECT_EQ(swarm->connection_count(), 0u);
    // ... and let in once the consumer has taken the events.
    while (swarm->poll_event()) {
    }
    auto accepted = co_await other->dial(std::nullopt, just(address));
    EXPECT_TRUE(accepted) << accepted.error();
  });
}

// Inbound handshakes are bounded: sockets past the bound are closed at
// once, the ones let in stay until the upgrade times out.
TEST(HostilePeer, SilentSocketsPastThePendingBoundAreClosedAtOnce) {
  asio::io_context io;
  SwarmConfig config;
  config.limits.max_pending_inbound = 2;
  config.upgrade_timeout = std::chrono::seconds(2);
  auto swarm = make_swarm(io, config);
  std::vector<bool> ended(4, false);
  run(io, [&]() -> Task<void> {
    const auto endpoint = endpoint_of(listen_local(*swarm));
    const std::chrono::steady_clock::duration limit = kPatience;
    const auto noise = just(kNoiseProtocolId);
    std::vector<std::unique_ptr<TcpStream>> peers;
    for (std::size_t i = 0; i < ended.size(); ++i) {
      auto peer = co_await tcp_connect(endpoint, limit);
      if (!peer) co_return ADD_FAILURE() << peer.error();
      peers.push_back(std::move(*peer));
      // The first two get as far as agreeing on Noise, which shows they
      // were let in, and then say nothing more.
      if (i < 2) {
        auto agreed = co_await multistream::select_outbound(*peers.back(), noise);
        EXPECT_TRUE(agreed) << agreed.error();
      }
    }
    for (std::size_t i = 0; i < peers.size(); ++i) {
      asio::co_spawn(
          io,
          [&, i]() -> Task<void> {
            std::uint8_t byte[1];
            co_await peers[i]->read_some(byte);
            ended[i] = true;
          },
          asio::detached);
    }
    EXPECT_TRUE(co_await eventually([&] { return ended[2] && ended[3]; }));
    EXPECT_FALSE(ended[0]);
    EXPECT_FALSE(ended[1]);
    EXPECT_TRUE(co_await eventually([&] { return ended[0] && ended[1]; }));

    // Their places are free again.
    auto later = co_await tcp_connect(endpoint, limit);
    if (!later) co_return ADD_FAILURE() << later.error();
    auto agreed = co_await multistream::select_outbound(**later, noise);
    EXPECT_TRUE(agreed) << agreed.error();
  });
}

TEST(HostilePeer, ConnectionsToOnePeerAreBoundedOnBothSides) {
  asio::io_context io;
  SwarmConfig two;
  two.limits.max_established_per_peer = 2;
  auto listener = make_swarm(io, two);
  auto eager = make_swarm(io);  // would dial any number of times
  auto careful = make_swarm(io, two);
  std::vector<SwarmEvent> listener_events;
  std::vector<SwarmEvent> eager_events;
  run(io, [&]() -> Task<void> {
    asio::co_spawn(io, record_events(listener, listener_events), asio::detached);
    asio::co_spawn(io, record_events(eager, eager_events), asio::detached);
    const Multiaddr address = listen_local(*listener);
    const PeerId& eager_id = eager->local_peer_id();

    // The listener refuses the third connection of a peer, and cuts it at
    // once rather than leaving the dialer holding it.
    for (int i = 0; i < 3; ++i) {
      auto connection = co_await eager->dial(std::nullopt, just(address));
      EXPECT_TRUE(connection) << connection.error();
    }
    CO_ASSERT_TRUE(co_await eventually(
        [&] {
          return !all_of<IncomingConnectionError>(listener_events).empty() &&
                 !all_of<ConnectionClosed>(eager_events).empty();
        },
        kPrompt));
    EXPECT_EQ(all_of<IncomingConnectionError>(listener_events).front()->error,
              "too many connections to peer");
    EXPECT_EQ(listener->connections(eager_id).size(), 2u);
    EXPECT_EQ(eager->connections(listener->local_peer_id()).size(), 2u);
    EXPECT_EQ(all_of<ConnectionClosed>(eager_events).size(), 1u);

    // A dialer with the same bound does not even try a third time.
    for (int i = 0; i < 2; ++i) {
      auto connection = co_await careful->dial(std::nullopt, just(address));
      EXPECT_TRUE(connection) << connection.error();
    }
    auto third = co_await careful->dial(std::nullopt, just(address));
    CO_ASSERT_TRUE(!third);
    EXPECT_NE(third.error().text().find("too many connections to peer"), std::string::npos)
        << third.error();
    EXPECT_TRUE(co_await eventually(
        [&] { return listener->connections(careful->local_peer_id()).size() == 2; }));
    EXPECT_EQ(all_of<IncomingConnectionError>(listener_events).size(), 1u);
  });
}

// An id the peer used and closed cannot open a stream again.
TEST(HostilePeer, ReusedStreamIdIsRefused) {
  asio::io_context io;
  auto a = make_swarm(io);
  const Keypair hostile = make_keypair();
  run(io, [&]() -> Task<void> {
    const Multiaddr address = listen_local(*a);
    auto raw = co_await raw_dial(address, hostile);
    if (!raw) co_return ADD_FAILURE() << "cannot reach the swarm";
    Bytes out = frame(yamux::FrameType::WindowUpdate, yamux::flags::kSyn, 1, 0);
    append_frame(out, yamux::FrameType::WindowUpdate, yamux::flags::kRst, 1, 0);
    append_frame(out, yamux::FrameType::WindowUpdate, yamux::flags::kSyn, 1, 0);
    append_frame(out, yamux::FrameType::WindowUpdate, yamux::flags::kSyn, 3, 0);
    co_await raw->write(out);
    auto reading = [](ByteStream& stream) -> Task<std::vector<yamux::FrameHeader>> {
      std::vector<yamux::FrameHeader> headers;
      for (int i = 0; i < 3; ++i) {
        auto header = co_await next_frame(stream);
        if (!header) break;
        headers.push_back(*header);
      }
      co_return headers;
    }(*raw);
    auto answers = co_await within(std::move(reading));
    CO_ASSERT_TRUE(answers && answers->size() == 3u);
    const auto& h = *answers;
    EXPECT_EQ(h[0].stream_id, 1u);
    EXPECT_EQ(h[0].flags, yamux::flags::kAck);
    EXPECT_EQ(h[1].stream_id, 1u);
    EXPECT_EQ(h[1].flags, yamux::flags::kRst);
    EXPECT_EQ(h[2].stream_id, 3u);
    EXPECT_EQ(h[2].flags, yamux::flags::kAck);
    EXPECT_TRUE(a->is_connected(hostile.peer_id()));
  });
}

}  // namespace
}  // namespace tavoku::p2p
