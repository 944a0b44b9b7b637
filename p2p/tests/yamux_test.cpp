/*
 * Tests YamuxSession over Noise connections joined in memory, in two set-ups. In one, two sessions
 * face each other and coroutines open, use and reset streams; in the other, the test plays the
 * client end itself and exchanges single frames with a server session, which lets it break the
 * protocol's rules. The start functions run the handshake, then install callbacks that record
 * accepted streams and the closing error in a struct the test owns. The callbacks hold that struct
 * by reference, so it must stay in place while its sessions run.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "memory_stream.hpp"
#include "tavoku/core/random.hpp"
#include "tavoku/p2p/muxer/yamux_session.hpp"
#include "tavoku/p2p/security/noise_connection.hpp"

namespace tavoku::p2p {
namespace {

// A deadline no test reaches.
std::chrono::steady_clock::time_point far_deadline() {
  return std::chrono::steady_clock::now() + std::chrono::hours(1);
}

using namespace boost::asio::experimental::awaitable_operators;
using core::Bytes;

Keypair make_keypair() {
  return Keypair(std::make_shared<core::Identity>(core::Identity::generate()));
}

// Two Noise connections joined in memory.
Task<std::pair<std::unique_ptr<NoiseConnection>, std::unique_ptr<NoiseConnection>>> secure_pair() {
  auto ex = co_await boost::asio::this_coro::executor;
  auto streams = testing::memory_pair(ex);
  const Keypair a = make_keypair();
  const Keypair b = make_keypair();
  // Each handshake waits for messages from the other, so both have to run at once; awaited one
  // after the other, the first would never finish. The outbound end is returned first, the inbound
  // one second.
  auto [d, l] = co_await (secure_outbound(std::move(streams.first), a, std::nullopt) &&
                          secure_inbound(std::move(streams.second), b));
  co_return std::make_pair(std::move(d->stream), std::move(l->stream));
}

struct SessionPair {
  std::shared_ptr<YamuxSession> client;
  std::shared_ptr<YamuxSession> server;
  std::vector<std::shared_ptr<MuxedStream>> accepted;  // inbound streams at the server
  std::optional<Error> client_closed;
  std::optional<Error> server_closed;
};

Task<void> start_pair(SessionPair& pair, YamuxConfig config = {}) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [c, s] = co_await secure_pair();
  pair.client =
      std::make_shared<YamuxSession>(ex, std::move(c), YamuxSession::Side::Client, config);
  pair.server =
      std::make_shared<YamuxSession>(ex, std::move(s), YamuxSession::Side::Server, config);
  pair.client->start([](auto) {}, [&pair](const Error& e) { pair.client_closed = e; }, nullptr);
  pair.server->start([&pair](auto stream) { pair.accepted.push_back(std::move(stream)); },
                     [&pair](const Error& e) { pair.server_closed = e; }, nullptr);
}

// Echoes everything of one stream back, then half-closes.
Task<void> echo(std::shared_ptr<MuxedStream> stream) {
  std::vector<std::uint8_t> buffer(7000);
  for (;;) {
    auto n = co_await stream->read_some(buffer);
    // Zero bytes means the other side has half-closed. The close_write() below then ends the echo;
    // without it the client's read_to_end() would keep waiting.
    if (!n || *n == 0) break;
    if (!co_await stream->write({buffer.data(), *n})) co_return;
  }
  co_await stream->close_write();
}

TEST(Yamux, ManyConcurrentStreamsEchoLargeDataPastTheWindow) {
  boost::asio::io_context io;
  SessionPair pair;
  constexpr int kStreams = 100;
  auto run = [&]() -> Task<int> {
    co_await start_pair(pair);
    auto ex = co_await boost::asio::this_coro::executor;
    int ok = 0;
    int finished = 0;
    Notifier done(ex);
    for (int i = 0; i < kStreams; ++i) {
      // `i` is copied because the loop moves on while the coroutine runs. The rest is captured by
      // reference and lives in or outside the outer coroutine, which does not return until
      // `finished` reaches kStreams.
      boost::asio::co_spawn(
          ex,
          [&, i]() -> Task<void> {
            auto stream = co_await pair.client->open_stream(far_deadline());
            EXPECT_TRUE(stream);
            if (stream) {
              // Every tenth stream carries four windows' worth of data.
              Bytes data(i % 10 == 0 ? 4 * yamux::kInitialWindow : 1000 + i);
              // Random contents and differing lengths, such as 1007 bytes for i = 7, make data
              // that ends up in the wrong stream show in the comparison.
              core::random_bytes(data);
              auto writer = [&]() -> Task<bool> {
                bool w = static_cast<bool>(co_await (*stream)->write(data));
                co_await (*stream)->close_write();
                co_return w;
              };
              // Writing and reading have to overlap. If all four windows were written first, the
              // unread echo would fill the window back to the client, the server would stop
              // reading, and both sides would wait. The limit of eight windows leaves room for the
              // four expected.
              auto [written, got] =
                  co_await (writer() && read_to_end(**stream, 8 * yamux::kInitialWindow));
              if (written && got && *got == data) ++ok;
            }
            if (++finished == kStreams) done.notify_all();
          },
          boost::asio::detached);
    }
    // The server echoes each stream as it arrives.
    std::size_t served = 0;
    // `served` only moves forward, so each accepted stream gets one echo. The 1 ms wait hands
    // control to the other coroutines on this executor.
    while (finished < kStreams) {
      while (served < pair.accepted.size()) {
        boost::asio::co_spawn(ex, echo(pair.accepted[served++]), boost::asio::detached);
      }
      boost::asio::steady_timer tick(ex, std::chrono::milliseconds(1));
      co_await tick.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    EXPECT_EQ(pair.client->stream_count(), 0u);
    pair.client->close();
    // The server learns of the close through the connection, so it gets up to 1000 ticks. The
    // bound turns a missing close into a failed check rather than a hang.
    for (int i = 0; i < 1000 && !pair.server_closed; ++i) {
      boost::asio::steady_timer tick(ex, std::chrono::milliseconds(1));
      co_await tick.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_return ok;
  };
  EXPECT_EQ(testing::run_task(io, run()), kStreams);
  EXPECT_TRUE(pair.server_closed.has_value());
}

// A Yamux session facing a hand-driven peer that writes raw frames.
struct RawPeer {
  std::shared_ptr<YamuxSession> session;
  // The client end, so the stream ids the test makes up are odd, as Yamux has it for clients.
  std::unique_ptr<NoiseConnection> raw;
  std::vector<std::shared_ptr<MuxedStream>> accepted;
  std::optional<Error> closed;
};

Task<void> start_raw(RawPeer& peer, YamuxConfig config = {}) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [c, s] = co_await secure_pair();
  peer.raw = std::move(c);
  peer.session =
      std::make_shared<YamuxSession>(ex, std::move(s), YamuxSession::Side::Server, config);
  peer.session->start([&peer](auto stream) { peer.accepted.push_back(std::move(stream)); },
                      [&peer](const Error& e) { peer.closed = e; }, nullptr);
}

// `length` goes into the header as given and `payload` is the number of filler bytes that follow,
// so the two are independent. Ping, WindowUpdate and GoAway carry a value in the length field and
// are built without a payload.
Bytes frame(yamux::FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
            std::size_t payload = 0) {
  Bytes out;
  yamux::append_header(out, {0, type, flags, id, length});
  out.resize(out.size() + payload, 0x5a);
  return out;
}

// Reads the header alone, which suits answers without a payload: after a Data frame, the next call
// would take payload bytes for a header.
Task<std::optional<yamux::FrameHeader>> read_frame_header(ByteStream& stream) {
  std::uint8_t header[yamux::kHeaderLen];
  if (!co_await read_exact(stream, header)) co_return std::nullopt;
  co_return yamux::parse_header(header);
}

TEST(Yamux, AnswersPingsWithTheSameValue) {
  boost::asio::io_context io;
  RawPeer peer;
  auto run = [&]() -> Task<std::optional<yamux::FrameHeader>> {
    co_await start_raw(peer);
    co_await peer.raw->write(frame(yamux::FrameType::Ping, yamux::flags::kSyn, 0, 0xdeadbeef));
    co_return co_await read_frame_header(*peer.raw);
  };
  auto header = testing::run_task(io, run());
  ASSERT_TRUE(header);
  EXPECT_EQ(header->type, yamux::FrameType::Ping);
  EXPECT_EQ(header->flags, yamux::flags::kAck);
  EXPECT_EQ(header->length, 0xdeadbeefu);
}

TEST(Yamux, ClosesTheConnectionWhenThePeerWritesPastTheWindow) {
  boost::asio::io_context io;
  RawPeer peer;
  auto run = [&]() -> Task<std::optional<yamux::FrameHeader>> {
    co_await start_raw(peer);
    // The first frame fills the receive window exactly, and the test never reads from the stream,
    // so no credit is given back. The single byte of the second frame is therefore one too many.
    Bytes out = frame(yamux::FrameType::Data, yamux::flags::kSyn, 1, yamux::kInitialWindow,
                      yamux::kInitialWindow);
    const Bytes more = frame(yamux::FrameType::Data, 0, 1, 1, 1);
    out.insert(out.end(), more.begin(), more.end());
    co_await peer.raw->write(out);
    // ACK of the stream, then the go-away.
    auto ack = co_await read_frame_header(*peer.raw);
    EXPECT_TRUE(ack && (ack->flags & yamux::flags::kAck));
    co_return co_await read_frame_header(*peer.raw);
  };
  auto header = testing::run_task(io, run());
  ASSERT_TRUE(header);
  EXPECT_EQ(header->type, yamux::FrameType::GoAway);
  EXPECT_EQ(header->length, yamux::kProtocolError);
  ASSERT_TRUE(peer.closed);
  EXPECT_EQ(peer.closed->code(), Errc::Protocol);
}

TEST(Yamux, RefusesStreamsAboveTheLimitWithAReset) {
  boost::asio::io_context io;
  RawPeer peer;
  YamuxConfig config;
  config.max_streams = 3;
  auto run = [&]() -> Task<std::vector<yamux::FrameHeader>> {
    co_await start_raw(peer, config);
    Bytes out;
    // Ids 1, 3, 5 and 7: four opens against a limit of three, so 7 is the one refused.
    for (std::uint32_t id = 1; id <= 7; id += 2) {
      const Bytes f = frame(yamux::FrameType::WindowUpdate, yamux::flags::kSyn, id, 0);
      out.insert(out.end(), f.begin(), f.end());
    }
    co_await peer.raw->write(out);
    std::vector<yamux::FrameHeader> answers;
    for (int i = 0; i < 4; ++i) {
      auto h = co_await read_frame_header(*peer.raw);
      if (h) answers.push_back(*h);
    }
    co_return answers;
  };
  auto answers = testing::run_task(io, run());
  ASSERT_EQ(answers.size(), 4u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(answers[i].flags, yamux::flags::kAck);
  EXPECT_EQ(answers[3].flags, yamux::flags::kRst);
  EXPECT_EQ(answers[3].stream_id, 7u);
  EXPECT_EQ(peer.accepted.size(), 3u);
  EXPECT_FALSE(peer.closed);
}

TEST(Yamux, ResetAndDroppedStreamsReachThePeer) {
  boost::asio::io_context io;
  SessionPair pair;
  auto run = [&]() -> Task<std::pair<Errc, Errc>> {
    co_await start_pair(pair);
    auto first = co_await pair.client->open_stream(far_deadline());
    co_await (*first)->write(core::as_bytes("x"));
    auto second = co_await pair.client->open_stream(far_deadline());
    co_await (*second)->write(core::as_bytes("y"));
    auto ex = co_await boost::asio::this_coro::executor;
    // Both streams have to be accepted before the resets, since the reads below go through the
    // server's handles.
    while (pair.accepted.size() < 2) {
      boost::asio::steady_timer tick(ex, std::chrono::milliseconds(1));
      co_await tick.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    (*first)->reset();
    // `second` is the result that holds the handle, so this is the smart pointer's reset(), while
    // the line above calls the stream's own.
    second->reset();  // dropping the handle without closing resets the stream
    std::uint8_t buffer[8];
    auto a = co_await read_to_end(*pair.accepted[0], 100);
    // This read may return the "y" or already fail with the reset, so its result is not checked.
    // The read after it has to fail either way.
    auto b = co_await pair.accepted[1]->read_some(buffer);
    (void)b;
    auto c = co_await read_to_end(*pair.accepted[1], 100);
    // A read that succeeds is turned into Errc::Io, so a stream that ended normally cannot pass
    // for one that was reset.
    co_return std::make_pair(a ? Errc::Io : a.error().code(), c ? Errc::Io : c.error().code());
  };
  auto [a, c] = testing::run_task(io, run());
  EXPECT_EQ(a, Errc::Reset);
  EXPECT_EQ(c, Errc::Reset);
}

}  // namespace
}  // namespace tavoku::p2p

namespace tavoku::p2p {
namespace {

TEST(Yamux, OpensNoStreamsAfterThePeerGoesAway) {
  boost::asio::io_context io;
  RawPeer peer;
  auto run = [&]() -> Task<std::pair<bool, bool>> {
    co_await start_raw(peer);
    // Shows that opening works at first, so the later refusal comes from the go-away. The raw peer
    // sends no ACK, so open_stream() has to return without one.
    auto before = co_await peer.session->open_stream(far_deadline());
    co_await peer.raw->write(frame(yamux::FrameType::GoAway, 0, 0, yamux::kNormal));
    // The go-away is read once the session's reader runs; give it the turn.
    auto ex = co_await boost::asio::this_coro::executor;
    // Opens may still succeed until the frame has been read, so only the first refusal counts, and
    // its code must be Closed. A hundred successful opens in a row fail the test.
    for (int i = 0; i < 100; ++i) {
      boost::asio::steady_timer tick(ex, std::chrono::milliseconds(1));
      co_await tick.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      auto after = co_await peer.session->open_stream(far_deadline());
      if (!after)
        co_return std::make_pair(before.has_value(), after.error().code() == Errc::Closed);
    }
    co_return std::make_pair(before.has_value(), false);
  };
  auto [opened_before, refused_after] = testing::run_task(io, run());
  EXPECT_TRUE(opened_before);
  EXPECT_TRUE(refused_after);
}

}  // namespace
}  // namespace tavoku::p2p
