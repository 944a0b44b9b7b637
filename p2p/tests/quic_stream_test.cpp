#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coro_test.hpp"
#include "hostile_peer.hpp"
#include "tavoku/core/identity.hpp"
#include "tavoku/p2p/transport/quic/quic_endpoint.hpp"

namespace tavoku::p2p::quic {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::kPatience;
using testing::run;

using testing::make_keypair;

std::chrono::steady_clock::time_point soon() {
  return std::chrono::steady_clock::now() + kPatience;
}

core::Bytes pattern(std::size_t n, std::size_t seed) {
  core::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>((i * 7 + seed) % 251);
  return out;
}

// Two endpoints on loopback; the server side's streams go to on_stream.
struct Pair {
  explicit Pair(asio::io_context& io, QuicConfig server_config = {}, bool serve = true) {
    const udp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
    auto c = QuicEndpoint::bind(io.get_executor(), make_keypair(), loopback);
    auto s = QuicEndpoint::bind(io.get_executor(), server_host, loopback, server_config);
    EXPECT_TRUE(c && s);
    client_endpoint = std::move(*c);
    server_endpoint = std::move(*s);
    InboundHooks hooks;
    hooks.established = [this, serve](std::shared_ptr<QuicConnection> connection) {
      server = connection;
      if (serve) take_streams();
    };
    server_endpoint->listen(std::move(hooks));
  }

  void take_streams() {
    server->set_stream_handler([this](std::shared_ptr<QuicStream> stream) {
      inbound.push_back(stream);
      if (on_stream) on_stream(std::move(stream));
    });
  }

  // Connects; false (with a failure recorded) if that did not work.
  Task<bool> connect() {
    const std::optional<PeerId> expected = server_host.peer_id();
    const auto address = server_endpoint->local_endpoint();
    const auto until = soon();
    auto dialed = co_await client_endpoint->connect(address, expected, until);
    EXPECT_TRUE(dialed) << dialed.error();
    if (!dialed) co_return false;
    client = *dialed;
    co_return co_await eventually([this] { return server != nullptr; });
  }

  Keypair server_host = make_keypair();
  std::unique_ptr<QuicEndpoint> client_endpoint;
  std::unique_ptr<QuicEndpoint> server_endpoint;
  std::shared_ptr<QuicConnection> client;
  std::shared_ptr<QuicConnection> server;
  std::vector<std::shared_ptr<QuicStream>> inbound;
  std::function<void(std::shared_ptr<QuicStream>)> on_stream;
};

// Sends back what it reads until the other side finishes, then finishes.
Task<void> echo(std::shared_ptr<QuicStream> stream) {
  std::vector<std::uint8_t> buffer(16 * 1024);
  for (;;) {
    auto n = co_await stream->read_some(buffer);
    if (!n || *n == 0) break;
    const core::ByteView data(buffer.data(), *n);
    auto written = co_await stream->write(data);
    if (!written) co_return;
  }
  auto closed = co_await stream->close_write();
  (void)closed;
}

// Writes data, finishes, and reads the answer to its end into *answer.
Task<void> exchange(std::shared_ptr<QuicStream> stream, core::Bytes data, core::Bytes* answer,
                    bool* done) {
  auto executor = co_await asio::this_coro::executor;
  // The echo answers while we write: read at the same time, or both
  // sides' windows fill and nobody moves.
  auto read_done = std::make_shared<bool>(false);
  asio::co_spawn(
      executor,
      [stream, answer, read_done]() -> Task<void> {
        auto all = co_await read_to_end(*stream, 64 * 1024 * 1024);
        EXPECT_TRUE(all) << all.error();
        if (all) *answer = std::move(*all);
        *read_done = true;
      },
      asio::detached);
  auto written = co_await stream->write(data);
  EXPECT_TRUE(written) << written.error();
  auto finished = co_await stream->close_write();
  EXPECT_TRUE(finished) << finished.error();
  EXPECT_TRUE(co_await eventually([&] { return *read_done; }));
  *done = true;
}

void serve_echo(asio::io_context& io, Pair& pair) {
  pair.on_stream = [&io](std::shared_ptr<QuicStream> stream) {
    asio::co_spawn(io, echo(std::move(stream)), asio::detached);
  };
}

TEST(QuicStreams, EchoesOneMebibyte) {
  asio::io_context io;
  Pair pair(io);
  serve_echo(io, pair);
  const core::Bytes data = pattern(1024 * 1024, 3);
  run(io, [&]() -> Task<void> {
    if (!co_await pair.connect()) co_return;
    const auto until = soon();
    auto stream = co_await pair.client->open_stream(until);
    EXPECT_TRUE(stream) << stream.error();
    if (!stream) co_return;
    core::Bytes answer;
    bool done = false;
    co_await exchange(*stream, data, &answer, &done);
    EXPECT_TRUE(done);
    EXPECT_EQ(answer.size(), data.size());
    EXPECT_TRUE(answer == data);
  });
}

TEST(QuicStreams, EchoesManyConcurrentStreams) {
  constexpr std::size_t kStreams = 64;
  asio::io_context io;
  Pair pair(io);
  serve_echo(io, pair);
  std::vector<core::Bytes> sent;
  for (std::size_t i = 0; i < kStreams; ++i)
    sent.push_back(pattern(20000 + i * 301, i));
  std::vector<core::Bytes> answers(kStreams);
  std::vector<std::uint8_t> done(kStreams, 0);
  run(io, [&]() -> Task<void> {
    if (!co_await pair.connect()) co_return;
    auto executor = co_await asio::this_coro::executor;
    for (std::size_t i = 0; i < kStreams; ++i) {
      const auto until = soon();
      auto stream = co_await pair.client->open_stream(until);
      EXPECT_TRUE(stream) << stream.error();
      if (!stream) co_return;
      auto* flag = reinterpret_cast<bool*>(&done[i]);
      asio::co_spawn(executor, exchange(*stream, sent[i], &answers[i], flag), asio::detached);
    }
    EXPECT_TRUE(co_await eventually([&] {
      return std::all_of(done.begin(), done.end(), [](std::uint8_t d) { return d != 0; });
    }));
    for (std::size_t i = 0; i < kStreams; ++i)
      EXPECT_TRUE(answers[i] == sent[i]) << i;
    EXPECT_EQ(pair.inbound.size(), kStreams);
  });
}

TEST(QuicStreams, ResetReachesTheOtherSideEitherWay) {
  for (const bool server_resets : {true, false}) {
    asio::io_context io;
    Pair pair(io);
    run(io, [&]() -> Task<void> {
      if (!co_await pair.connect()) co_return;
      const auto until = soon();
      auto opened = co_await pair.client->open_stream(until);
      EXPECT_TRUE(opened);
      if (!opened) co_return;
      std::shared_ptr<QuicStream> client_side = *opened;
      const core::Bytes hello = pattern(5, 0);
      EXPECT_TRUE(co_await client_side->write(hello));
      EXPECT_TRUE(co_await eventually([&] { return pair.inbound.size() == 1; }));
      if (pair.inbound.size() != 1) co_return;
      std::shared_ptr<QuicStream> server_side = pair.inbound[0];
      auto& resetter = server_resets ? server_side : client_side;
      auto& other = server_resets ? client_side : server_side;
      resetter->reset();
      std::vector<std::uint8_t> buffer(64);
      // The other side may still read what arrived first; then the reset.
      Result<std::size_t> read = std::size_t{1};
      while (read && *read > 0)
        read = co_await other->read_some(buffer);
      EXPECT_FALSE(read) << "read ended cleanly instead of by a reset";
      if (!read) {
        EXPECT_EQ(read.error().code(), Errc::Reset) << read.error();
      }
      // Writing fails too, at the latest once the peer's STOP_SENDING lands.
      const core::Bytes more = pattern(10, 1);
      Result<void> written;
      for (int i = 0; i < 100 && written; ++i) {
        written = co_await other->write(more);
        if (written) co_await testing::sleep_for(testing::kTick);
      }
      EXPECT_FALSE(written);
      auto& local = *resetter;
      EXPECT_FALSE(co_await local.write(more));
      EXPECT_TRUE(co_await eventually(
          [&] { return pair.client->stream_count() == 0 && pair.server->stream_count() == 0; }));
    });
  }
}

// A peer that stops reading (STOP_SENDING) while our writer waits for room
// ends that write with an error. ngtcp2 resets our side without telling us;
// unnoticed, the writer would wait for good, holding its buffer on a stream
// the connection has let go of, and a peer could pile such writers up.
TEST(QuicStreams, AWriterLearnsThatThePeerStoppedReading) {
  asio::io_context io;
  Pair pair(io);
  std::optional<Result<void>> server_write;
  pair.on_stream = [&io, &server_write](std::shared_ptr<QuicStream> stream) {
    asio::co_spawn(
        io,
        [stream, &server_write]() -> Task<void> {
          // Far more than the client's window and our send buffer together.
          const core::Bytes data = pattern(4 * 1024 * 1024, 1);
          auto written = co_await stream->write(data);
          server_write = std::move(written);
        },
        asio::detached);
  };
  run(io, [&]() -> Task<void> {
    if (!co_await pair.connect()) co_return;
    const auto until = soon();
    auto opened = co_await pair.client->open_stream(until);
    EXPECT_TRUE(opened) << opened.error();
    if (!opened) co_return;
    // The only handle: dropping it below must end the stream.
    std::shared_ptr<QuicStream> stream = std::move(*opened);
    const core::Bytes hello = pattern(5, 0);
    EXPECT_TRUE(co_await stream->write(hello));
    EXPECT_TRUE(co_await stream->close_write());
    // The client reads nothing: its window fills and the server's writer
    // waits for room.
    const std::size_t window = QuicConfig{}.stream_window;
    const std::function<bool()> full = [&] { return stream->readable() == window; };
    EXPECT_TRUE(co_await eventually(full)) << stream->readable();
    EXPECT_FALSE(server_write.has_value());
    // Finished writing, dropped unread: the client asks the server to stop.
    stream.reset();
    const std::function<bool()> ended = [&] { return server_write.has_value(); };
    EXPECT_TRUE(co_await eventually(ended));
    if (server_write) {
      EXPECT_FALSE(*server_write);
      if (!*server_write) {
        EXPECT_EQ(server_write->error().code(), Errc::Reset) << server_write->error();
      }
    }
    const std::function<bool()> gone = [&] { return pair.server->stream_count() == 0; };
    EXPECT_TRUE(co_await eventually(gone));
  });
}

TEST(QuicStreams, PeerCannotOpenMoreStreamsThanAllowed) {
  asio::io_context io;
  QuicConfig config;
  config.max_inbound_streams = 4;
  Pair pair(io, config);
  run(io, [&]() -> Task<void> {
    if (!co_await pair.connect()) co_return;
    std::vector<std::shared_ptr<QuicStream>> streams;
    const core::Bytes one = pattern(1, 0);
    for (int i = 0; i < 4; ++i) {
      const auto until = soon();
      auto stream = co_await pair.client->open_stream(until);
      EXPECT_TRUE(stream) << stream.error();
      if (!stream) co_return;
      EXPECT_TRUE(co_await (*stream)->write(one));
      streams.push_back(*stream);
    }
    const auto shortly = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    auto fifth = co_await pair.client->open_stream(shortly);
    EXPECT_FALSE(fifth);
    if (!fifth) {
      EXPECT_EQ(fifth.error().code(), Errc::Timeout);
    }
    EXPECT_TRUE(co_await eventually([&] { return pair.inbound.size() == 4; }));
    EXPECT_EQ(pair.server->stream_count(), 4u);
    // Once one of them is done with, the peer may open another.
    pair.inbound[0]->reset();
    const auto until = soon();
    auto again = co_await pair.client->open_stream(until);
    EXPECT_TRUE(again) << again.error();
    EXPECT_LE(pair.server->stream_count(), 4u);
  });
}

// Streams that arrive before anyone takes them wait, and no more of them
// than the peer may open; they are handed over in order once taken.
TEST(QuicStreams, StreamsWaitingForTheirHandlerAreBounded) {
  asio::io_context io;
  QuicConfig config;
  config.max_inbound_streams = 3;
  Pair pair(io, config, /*serve=*/false);
  run(io, [&]() -> Task<void> {
    if (!co_await pair.connect()) co_return;
    std::vector<std::shared_ptr<QuicStream>> streams;
    for (std::size_t i = 0; i < 3; ++i) {
      const auto until = soon();
      auto stream = co_await pair.client->open_stream(until);
      EXPECT_TRUE(stream) << stream.error();
      if (!stream) co_return;
      const core::Bytes tag = pattern(1, i);
      EXPECT_TRUE(co_await (*stream)->write(tag));
      streams.push_back(*stream);
    }
    const auto shortly = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    auto fourth = co_await pair.client->open_stream(shortly);
    EXPECT_FALSE(fourth);
    EXPECT_TRUE(co_await eventually([&] { return pair.server->stream_count() == 3; }));
    EXPECT_TRUE(pair.inbound.empty());
    pair.take_streams();
    EXPECT_TRUE(co_await eventually([&] { return pair.inbound.size() == 3; }));
    for (std::size_t i = 0; i < pair.inbound.size(); ++i) {
      EXPECT_EQ(pair.inbound[i]->id(), streams[i]->id());
      std::vector<std::uint8_t> byte(1);
      auto n = co_await pair.inbound[i]->read_some(byte);
      EXPECT_TRUE(n && *n == 1);
      EXPECT_EQ(byte[0], pattern(1, i)[0]);
    }
  });
}

struct WindowCase {
  std::string name;
  std::size_t streams;
  std::size_t expected_held;  // what the reader ends up holding unread
};

class QuicWindows : public ::testing::TestWithParam<WindowCase> {};

constexpr std::size_t kStreamWindow = 64 * 1024;
constexpr std::size_t kConnectionWindow = 4 * kStreamWindow;

// A reader that does not read holds no more than its windows allow, and
// the writers wait instead of piling data up.
TEST_P(QuicWindows, UnreadDataStaysWithinTheWindows) {
  const WindowCase& param = GetParam();
  asio::io_context io;
  QuicConfig config;
  config.stream_window = kStreamWindow;
  config.connection_window = kConnectionWindow;
  Pair pair(io, config);
  // More than the reader's window and the writer's own buffer together.
  const std::size_t kEach = kStreamWindow + QuicConfig{}.stream_send_buffer + 1;
  std::vector<std::uint8_t> written(param.streams, 0);
  run(io, [&]() -> Task<void> {
    if (!co_await pair.connect()) co_return;
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<QuicStream>> streams;
    for (std::size_t i = 0; i < param.streams; ++i) {
      const auto until = soon();
      auto stream = co_await pair.client->open_stream(until);
      EXPECT_TRUE(stream);
      if (!stream) co_return;
      streams.push_back(*stream);
      auto* flag = &written[i];
      asio::co_spawn(
          executor,
          [stream = *stream, flag, kEach]() -> Task<void> {
            const core::Bytes data = pattern(kEach, 0);
            auto ok = co_await stream->write(data);
            if (ok) *flag = 1;
          },
          asio::detached);
    }
    auto held = [&] {
      std::size_t total = 0;
      for (const auto& s : pair.inbound)
        total += s->readable();
      return total;
    };
    EXPECT_TRUE(co_await eventually([&] { return held() == param.expected_held; })) << held();
    for (const auto& s : pair.inbound)
      EXPECT_LE(s->readable(), kStreamWindow);
    EXPECT_TRUE(std::none_of(written.begin(), written.end(), [](auto w) { return w != 0; }));
    // Reading frees the windows and every write completes. Streams whose
    // first bytes found no room yet arrive only now.
    auto drain = [executor](std::shared_ptr<QuicStream> s) {
      asio::co_spawn(
          executor,
          [s]() -> Task<void> {
            std::vector<std::uint8_t> buffer(8192);
            for (;;) {
              auto n = co_await s->read_some(buffer);
              if (!n || *n == 0) co_return;
            }
          },
          asio::detached);
    };
    pair.on_stream = drain;
    for (const auto& s : pair.inbound)
      drain(s);
    EXPECT_TRUE(co_await eventually([&] {
      return std::all_of(written.begin(), written.end(), [](auto w) { return w != 0; });
    }));
  });
}

INSTANTIATE_TEST_SUITE_P(
    Quic, QuicWindows,
    ::testing::Values(WindowCase{"OneStreamFillsItsOwnWindow", 1, kStreamWindow},
                      WindowCase{"ManyStreamsFillTheConnectionWindow", 8, kConnectionWindow}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tavoku::p2p::quic
