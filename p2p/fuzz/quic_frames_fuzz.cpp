// A hostile client over a real QUIC connection in this process: the
// fuzzer's bytes script what it does with streams (open many, write, finish,
// reset, stop reading by dropping a finished stream, leave the echo unread,
// close the connection mid-way). The server side is our muxer with a server
// that echoes some streams, reads others, leaves some unread and drops some
// half-way.
//
// Checked after every step: the server never holds more unread bytes than
// its windows, never more streams than it lets the peer open, and every byte
// it reads (and every byte of echo the client reads) is the one the client
// wrote there, in order. Every kQuietEvery inputs, once the resets are
// through, the server holds no stream and none of its readers or writers
// still waits. The connection is made once, and again when the script has
// closed it or the client kept streams the server already let go of.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "quic_fuzz_support.hpp"
#include "tavoku/p2p/transport/quic/quic_endpoint.hpp"
#include "tavoku/p2p/transport/quic/quic_muxer.hpp"

namespace {

namespace asio = boost::asio;
using namespace tavoku::p2p;
using namespace tavoku::p2p::quic;
using fuzz::Script;
using tavoku::core::Bytes;
using tavoku::core::ByteView;

constexpr std::size_t kStreamWindow = 16 * 1024;
constexpr std::size_t kConnectionWindow = 48 * 1024;
constexpr std::size_t kMaxInbound = 6;
constexpr std::size_t kSendBuffer = 24 * 1024;
constexpr std::size_t kMaxSteps = 64;
constexpr std::size_t kMaxClientStreams = 24;
constexpr std::size_t kMaxHeld = 16;
constexpr auto kPatience = std::chrono::seconds(5);
// How often the run waits for both sides to let go of every stream.
constexpr std::uint64_t kQuietEvery = 256;

// What the client writes at offset of stream id; readers check against it.
std::uint8_t expected_byte(std::int64_t id, std::uint64_t offset) {
  return static_cast<std::uint8_t>(offset * 7 + (offset >> 9) +
                                   static_cast<std::uint64_t>(id) * 13);
}

void check_bytes(std::int64_t id, std::uint64_t offset, ByteView data, const char* who) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] != expected_byte(id, offset + i)) fuzz::broken(who);
  }
}

Bytes pattern(std::int64_t id, std::uint64_t offset, std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = expected_byte(id, offset + i);
  return out;
}

QuicConfig server_config() {
  QuicConfig config;
  config.stream_window = kStreamWindow;
  config.connection_window = kConnectionWindow;
  config.max_inbound_streams = kMaxInbound;
  config.stream_send_buffer = kSendBuffer;
  return config;
}

QuicConfig client_config() {
  QuicConfig config;
  config.stream_send_buffer = kSendBuffer;
  // The echo the client leaves unread piles up no further than this.
  config.stream_window = kStreamWindow;
  config.connection_window = 4 * kConnectionWindow;
  return config;
}

// ---- the server ---------------------------------------------------------------

enum class Serving : std::uint8_t { Echo, Read, Hold, DropEarly };

// Counts the serving coroutines alive.
struct Busy {
  explicit Busy(std::size_t& count) : count_(count) { ++count_; }
  ~Busy() { --count_; }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  std::size_t& count_;
};

// Reads in small pieces, checking each; echo sends every piece back.
Task<void> serve(std::shared_ptr<QuicStream> stream, bool echo, std::size_t stop_after,
                 std::size_t& serving) {
  const Busy busy(serving);
  std::vector<std::uint8_t> buffer(1500);
  std::uint64_t offset = 0;
  for (;;) {
    auto n = co_await stream->read_some(buffer);
    if (!n || *n == 0) break;
    const ByteView got(buffer.data(), *n);
    check_bytes(stream->id(), offset, got, "the server read bytes the client did not write there");
    offset += *n;
    if (offset >= stop_after) co_return;  // drops the stream half-way
    if (echo) {
      auto written = co_await stream->write(got);
      if (!written) co_return;
    }
  }
  if (echo) {
    auto closed = co_await stream->close_write();
    (void)closed;
  }
}

struct Server {
  explicit Server(asio::io_context& io_context) : io(io_context) {}

  void take(std::shared_ptr<QuicConnection> c) {
    connection = c;
    muxer = std::make_unique<QuicMuxer>(c);
    muxer->start([this](std::shared_ptr<MuxedStream> stream) { accept(std::move(stream)); },
                 [](const Error&) {}, [](std::size_t) {});
  }

  void accept(std::shared_ptr<MuxedStream> muxed) {
    auto stream = std::dynamic_pointer_cast<QuicStream>(muxed);
    if (!stream) fuzz::broken("a QUIC connection handed over a stream of another kind");
    seen.push_back(stream);
    std::erase_if(seen, [](const auto& weak) { return weak.expired(); });
    const auto serving = static_cast<Serving>((stream->id() / 4) % 4);
    switch (serving) {
      case Serving::Echo:
        asio::co_spawn(io, serve(stream, true, SIZE_MAX, busy), asio::detached);
        break;
      case Serving::Read:
        asio::co_spawn(io, serve(stream, false, SIZE_MAX, busy), asio::detached);
        break;
      case Serving::Hold:
        if (held.size() == kMaxHeld) held.erase(held.begin());
        held.push_back(stream);
        break;
      case Serving::DropEarly:
        asio::co_spawn(io, serve(stream, false, 3000, busy), asio::detached);
        break;
    }
  }

  void check() const {
    if (!connection) return;
    if (connection->stream_count() > kMaxInbound) {
      fuzz::broken("the server holds more streams than the peer may open");
    }
    std::size_t total = 0;
    for (const auto& weak : seen) {
      auto stream = weak.lock();
      if (!stream) continue;
      if (stream->readable() > kStreamWindow) fuzz::broken("a stream holds more than its window");
      total += stream->readable();
    }
    if (total > kConnectionWindow) fuzz::broken("the streams hold more than the connection window");
  }

  asio::io_context& io;
  std::shared_ptr<QuicConnection> connection;
  std::unique_ptr<QuicMuxer> muxer;
  std::vector<std::weak_ptr<QuicStream>> seen;
  std::vector<std::shared_ptr<QuicStream>> held;
  std::size_t busy = 0;  // serving coroutines alive
};

// ---- the client ---------------------------------------------------------------

struct ClientStream {
  // The script's handle, gone once it drops the stream; calls in flight
  // hold one of their own, as an application's would.
  std::shared_ptr<QuicStream> stream;
  std::weak_ptr<QuicStream> any;
  std::int64_t id = 0;
  std::uint64_t written = 0;
  std::uint64_t echoed = 0;
  bool writing = false;
  bool reading = false;
  bool finished = false;
};

Task<void> write_some(std::shared_ptr<ClientStream> s, std::size_t n) {
  const auto stream = s->stream;
  const Bytes data = pattern(s->id, s->written, n);
  s->writing = true;
  s->written += n;
  auto written = co_await stream->write(data);
  (void)written;
  s->writing = false;
}

Task<void> finish(std::shared_ptr<ClientStream> s) {
  const auto stream = s->stream;
  s->writing = true;
  s->finished = true;
  auto closed = co_await stream->close_write();
  (void)closed;
  s->writing = false;
}

Task<void> read_echo(std::shared_ptr<ClientStream> s, std::size_t n) {
  const auto stream = s->stream;
  std::vector<std::uint8_t> buffer(std::max<std::size_t>(n, 1));
  s->reading = true;
  auto got = co_await stream->read_some(buffer);
  if (got && *got > 0) {
    const ByteView data(buffer.data(), *got);
    check_bytes(s->id, s->echoed, data, "the echo came back changed");
    s->echoed += *got;
  }
  s->reading = false;
}

enum class Step : std::uint8_t { Open, Write, Finish, Reset, Drop, Read, Pump, Count };

struct World {
  World() : server(io) {
    auto s = QuicEndpoint::bind(io.get_executor(), server_host, fuzz::loopback(), server_config());
    auto c =
        QuicEndpoint::bind(io.get_executor(), fuzz::make_host(), fuzz::loopback(), client_config());
    if (!s || !c) fuzz::broken("cannot bind loopback endpoints");
    server_endpoint = std::move(*s);
    client_endpoint = std::move(*c);
    InboundHooks hooks;
    hooks.established = [this](std::shared_ptr<QuicConnection> connection) {
      server.take(std::move(connection));
    };
    server_endpoint->listen(std::move(hooks));
  }

  void connect() {
    server.connection.reset();
    server.muxer.reset();
    server.held.clear();
    std::optional<Result<std::shared_ptr<QuicConnection>>> outcome;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          const std::optional<PeerId> expected = server_host.peer_id();
          const auto deadline = std::chrono::steady_clock::now() + kPatience;
          auto dialed = co_await client_endpoint->connect(server_endpoint->local_endpoint(),
                                                          expected, deadline);
          outcome = std::move(dialed);
        },
        asio::detached);
    fuzz::drive_until(
        io, [&] { return outcome.has_value(); }, kPatience + kPatience);
    if (!outcome || !*outcome) fuzz::broken("the connection cannot be made");
    client = **outcome;
    if (!fuzz::drive_until(
            io, [&] { return server.connection != nullptr; }, kPatience)) {
      fuzz::broken("the server never saw the connection");
    }
    ++connections;
  }

  asio::io_context io;
  Keypair server_host = fuzz::make_host();
  std::unique_ptr<QuicEndpoint> server_endpoint;
  std::unique_ptr<QuicEndpoint> client_endpoint;
  Server server;
  std::shared_ptr<QuicConnection> client;
  std::uint64_t connections = 0;
  std::uint64_t inputs = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = new World();  // lives as long as the process
  World& w = *world;
  if (!w.client || w.client->state() != QuicConnection::State::Established) w.connect();
  Script s(data, size);
  std::vector<std::shared_ptr<ClientStream>> streams;
  bool closed = false;

  for (std::size_t i = 0; i < kMaxSteps && !s.done() && !closed; ++i) {
    const std::uint8_t op_byte = s.byte();
    const std::uint8_t which = s.byte();
    const std::shared_ptr<ClientStream> picked =
        streams.empty() ? nullptr : streams[which % streams.size()];
    if (op_byte == 0xff && which == 0xc1) {
      // The connection goes away with everything on it.
      w.client->close();
      closed = true;
    } else {
      switch (static_cast<Step>(op_byte % static_cast<std::uint8_t>(Step::Count))) {
        case Step::Open: {
          if (streams.size() == kMaxClientStreams) break;
          std::optional<Result<std::shared_ptr<QuicStream>>> opened;
          asio::co_spawn(
              w.io,
              [&]() -> Task<void> {
                // No waiting: when the server allows no more, it fails.
                const auto now = std::chrono::steady_clock::now();
                auto made = co_await w.client->open_stream(now);
                opened = std::move(made);
              },
              asio::detached);
          fuzz::drive_until(
              w.io, [&] { return opened.has_value(); }, kPatience);
          if (!opened) fuzz::broken("opening a stream never ended");
          if (*opened) {
            auto entry = std::make_shared<ClientStream>();
            entry->stream = **opened;
            entry->id = entry->stream->id();
            entry->any = entry->stream;
            streams.push_back(std::move(entry));
          }
          break;
        }
        case Step::Write: {
          const std::size_t n = 1 + s.u16() % (2 * kStreamWindow);
          if (!picked || !picked->stream || picked->writing || picked->finished) break;
          asio::co_spawn(w.io, write_some(picked, n), asio::detached);
          break;
        }
        case Step::Finish:
          if (!picked || !picked->stream || picked->writing || picked->finished) break;
          asio::co_spawn(w.io, finish(picked), asio::detached);
          break;
        case Step::Reset:
          if (picked && picked->stream) picked->stream->reset();
          break;
        case Step::Drop:
          // A finished stream dropped asks the server to stop sending; an
          // unfinished one is reset. Calls still pending go on with the
          // stream's shared state.
          if (picked) picked->stream.reset();
          break;
        case Step::Read: {
          const std::size_t n = 1 + s.u16() % (2 * kStreamWindow);
          if (!picked || !picked->stream || picked->reading) break;
          asio::co_spawn(w.io, read_echo(picked, n), asio::detached);
          break;
        }
        case Step::Pump:
        case Step::Count:
          break;
      }
    }
    fuzz::settle(w.io);
    w.server.check();
  }

  // Whatever this input left open is abandoned, so the next one starts on
  // a quiet connection.
  for (auto& entry : streams) {
    if (auto stream = entry->any.lock()) stream->reset();
    entry->stream.reset();
  }
  streams.clear();
  w.server.held.clear();
  fuzz::settle(w.io);
  w.server.check();
  if (!closed && w.client->state() != QuicConnection::State::Established) {
    fuzz::broken("the connection ended though nobody closed it");
  }
  if (!closed && ++w.inputs % kQuietEvery == 0) {
    // Every stream was reset: once the resets are through, the server keeps
    // none, has its whole stream allowance back, and no reader or writer of
    // its waits on a stream that is gone.
    const bool quiet = fuzz::drive_until(
        w.io, [&] { return w.server.connection->stream_count() == 0; }, kPatience);
    if (!quiet) fuzz::broken("the server keeps streams the client reset");
    const bool idle = fuzz::drive_until(
        w.io, [&] { return w.server.busy == 0; }, kPatience);
    if (!idle) fuzz::broken("server calls wait on streams that are gone");
    // The client may keep some for good: streams it reset before sending
    // anything, which an ngtcp2 0.12 peer never answers. They are not the
    // server's doing; a new connection leaves them behind.
    if (w.client->stream_count() > 0) w.client->close();
  }
  return 0;
}
