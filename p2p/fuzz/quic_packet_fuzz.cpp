// Datagrams from strangers into a listening QUIC endpoint: first packets
// (some protected properly, so their frames reach the handshake), noise,
// other versions, long and short headers mixed up, and packets aimed at a
// connection that is up. The fuzzer's bytes are a script of datagrams.
//
// Two servers take them. The scratch server is made anew for every input,
// so nothing one input leaves behind changes the next. The live server
// carries one connection, made once, from a client that reaches it through
// a relay; the relay keeps some of the client's datagrams, whose
// connection id (and, replayed, whose bytes) the script can use.
//
// After every input both servers hold no more connections than they allow
// and the live connection is still up; every kCheckEvery inputs the live
// connection carries a stream round trip and an honest client still gets
// into the scratch server when it has room.
//
// TAVOKU_QUIC_SEEDS=dir writes starting points for the corpus there first:
// the live client's first packet replayed, and its ClientHello as frames to
// seal again. The kept datagrams change as the run goes on, so an input that
// replays one is not exactly reproducible on its own.

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quic_fuzz_support.hpp"
#include "quic_initial.hpp"
#include "tavoku/p2p/transport/quic/quic_endpoint.hpp"

namespace {

namespace asio = boost::asio;
using namespace tavoku::p2p;
using namespace tavoku::p2p::quic;
using fuzz::InitialFields;
using fuzz::open_initial;
using fuzz::Script;
using fuzz::seal_initial;
using tavoku::core::Bytes;
using tavoku::core::ByteView;

constexpr std::size_t kScratchConnections = 8;
constexpr std::size_t kLiveConnections = 4;
constexpr std::size_t kMaxDatagrams = 48;  // per input
constexpr std::size_t kMaxDatagram = 1500;
constexpr std::size_t kHostilePeers = 3;
constexpr std::uint64_t kCheckEvery = 128;
constexpr std::size_t kKeptDatagrams = 16;
constexpr auto kPatience = std::chrono::seconds(5);

QuicConfig server_config(std::size_t max_connections) {
  QuicConfig config;
  config.max_connections = max_connections;
  // Half-made connections from the script give up soon; the live server's
  // would otherwise keep its room taken for a long time.
  config.handshake_timeout = std::chrono::seconds(1);
  return config;
}

// ---- the two servers and the live connection --------------------------------

// Forwards between the live client and the live server and keeps the first
// and the latest of the client's datagrams.
class Relay {
 public:
  Relay(asio::io_context& io, udp::endpoint server)
      : socket_(io, fuzz::loopback()), server_(server) {
    receive();
  }

  udp::endpoint address() const { return socket_.local_endpoint(); }
  // The datagrams kept, the first ones first; never more than kKeptDatagrams.
  std::vector<Bytes> kept() const {
    std::vector<Bytes> out(first_.begin(), first_.end());
    out.insert(out.end(), latest_.begin(), latest_.end());
    return out;
  }
  // The connection id the client's latest short-header packet addressed.
  const Bytes& live_cid() const { return live_cid_; }

 private:
  void receive() {
    socket_.async_receive_from(asio::buffer(buffer_), from_,
                               [this](boost::system::error_code ec, std::size_t n) {
                                 if (ec == asio::error::operation_aborted) return;
                                 if (!ec) forward(n);
                                 receive();
                               });
  }

  void forward(std::size_t n) {
    boost::system::error_code ec;
    const ByteView datagram(buffer_.data(), n);
    if (from_ == server_) {
      if (client_) socket_.send_to(asio::buffer(datagram.data(), n), *client_, 0, ec);
      return;
    }
    client_ = from_;
    Bytes copy(datagram.begin(), datagram.end());
    if (n > kConnectionIdLen && (copy[0] & 0x80) == 0) {
      live_cid_.assign(copy.begin() + 1, copy.begin() + 1 + kConnectionIdLen);
    }
    if (first_.size() < kKeptDatagrams / 2) {
      first_.push_back(std::move(copy));
    } else {
      if (latest_.size() == kKeptDatagrams / 2) latest_.pop_front();
      latest_.push_back(std::move(copy));
    }
    socket_.send_to(asio::buffer(datagram.data(), n), server_, 0, ec);
  }

  udp::socket socket_;
  udp::endpoint server_;
  std::array<std::uint8_t, 65536> buffer_{};
  udp::endpoint from_;
  std::optional<udp::endpoint> client_;
  std::vector<Bytes> first_;
  std::deque<Bytes> latest_;
  Bytes live_cid_;
};

// Reads what the peer sends until it finishes, then sends it back; at most
// a little, whatever the peer says.
Task<void> echo(std::shared_ptr<QuicStream> stream) {
  auto all = co_await read_to_end(*stream, 4096);
  if (!all) co_return;
  auto written = co_await stream->write(*all);
  if (!written) co_return;
  auto closed = co_await stream->close_write();
  (void)closed;
}

struct World {
  World() {
    live_server = bind(server_host, server_config(kLiveConnections));
    InboundHooks hooks;
    hooks.established = [this](std::shared_ptr<QuicConnection> connection) {
      // The live connection first; any other that the script completes is
      // left to itself.
      if (live_server_side) return;
      live_server_side = connection;
      connection->set_stream_handler([this](std::shared_ptr<QuicStream> stream) {
        asio::co_spawn(io, echo(std::move(stream)), asio::detached);
      });
    };
    live_server->listen(std::move(hooks));
    relay = std::make_unique<Relay>(io, live_server->local_endpoint());
    client = bind(fuzz::make_host(), QuicConfig{});
    for (auto& peer : hostile) {
      peer = std::make_unique<udp::socket>(io, fuzz::loopback());
      peer->non_blocking(true);
    }
    connect_live();
  }

  std::unique_ptr<QuicEndpoint> bind(const Keypair& host, QuicConfig config) {
    auto bound = QuicEndpoint::bind(io.get_executor(), host, fuzz::loopback(), std::move(config));
    if (!bound) fuzz::broken("cannot bind a loopback endpoint");
    return std::move(*bound);
  }

  // A client connection to server at address, or nothing by the deadline.
  std::shared_ptr<QuicConnection> dial(QuicEndpoint& from, udp::endpoint address, PeerId expected) {
    std::optional<Result<std::shared_ptr<QuicConnection>>> outcome;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          const std::optional<PeerId> peer = expected;
          const auto deadline = std::chrono::steady_clock::now() + kPatience;
          auto dialed = co_await from.connect(address, peer, deadline);
          outcome = std::move(dialed);
        },
        asio::detached);
    fuzz::drive_until(
        io, [&] { return outcome.has_value(); }, kPatience + kPatience);
    if (!outcome || !*outcome) return nullptr;
    return **outcome;
  }

  void connect_live() {
    live_server_side.reset();
    live = dial(*client, relay->address(), server_host.peer_id());
    if (!live) fuzz::broken("the live connection cannot be made");
    if (!fuzz::drive_until(
            io, [&] { return live_server_side != nullptr; }, kPatience)) {
      fuzz::broken("the live server never saw its connection");
    }
    // Some stream traffic, so the relay has short-header datagrams to keep.
    if (!round_trip()) fuzz::broken("a fresh live connection carries no stream");
  }

  // One stream over the live connection, its bytes echoed back intact.
  bool round_trip() {
    const std::string text = "round trip " + std::to_string(inputs);
    const Bytes sent(text.begin(), text.end());
    std::optional<bool> ok;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          const auto deadline = std::chrono::steady_clock::now() + kPatience;
          auto stream = co_await live->open_stream(deadline);
          if (!stream) {
            ok = false;
            co_return;
          }
          auto written = co_await (*stream)->write(sent);
          auto finished = co_await (*stream)->close_write();
          auto back = co_await read_to_end(**stream, 4096);
          ok = written && finished && back && *back == sent;
        },
        asio::detached);
    fuzz::drive_until(
        io, [&] { return ok.has_value(); }, kPatience);
    return ok.value_or(false);
  }

  void drain_hostile() {
    std::array<std::uint8_t, 2048> sink{};
    for (auto& peer : hostile) {
      for (int i = 0; i < 256; ++i) {
        boost::system::error_code ec;
        udp::endpoint from;
        peer->receive_from(asio::buffer(sink), from, 0, ec);
        if (ec) break;
      }
    }
  }

  asio::io_context io;
  Keypair server_host = fuzz::make_host();
  Keypair scratch_host = fuzz::make_host();
  std::unique_ptr<QuicEndpoint> live_server;
  std::shared_ptr<QuicConnection> live_server_side;
  std::unique_ptr<Relay> relay;
  std::unique_ptr<QuicEndpoint> client;
  std::shared_ptr<QuicConnection> live;
  std::array<std::unique_ptr<udp::socket>, kHostilePeers> hostile;
  std::uint64_t inputs = 0;
};

// ---- the script ---------------------------------------------------------------

enum class Op : std::uint8_t {
  Noise,          // any bytes
  SealedInitial,  // a first packet whose frames the server can read
  LongHeader,     // a long header of any type and version, noise after it
  ShortToLive,    // a short header with the live connection's id, noise after it
  LongToLive,     // a long header with the live connection's id
  Replay,         // one of the live client's datagrams, perhaps changed
  Coalesced,      // a sealed Initial with more bytes after it
  Count
};

Bytes cid(Script& s, std::size_t min_len, std::size_t max_len) {
  const std::size_t len = min_len + s.byte() % (max_len - min_len + 1);
  Bytes out = s.bytes(len);
  out.resize(len, 0x5a);
  return out;
}

std::uint32_t version(Script& s) {
  switch (s.byte() % 5) {
    case 0:
      return 1;
    case 1:
      return 0;  // version negotiation
    case 2:
      return 0x6b3343cf;  // QUIC v2
    case 3:
      return 0xff00001d;  // a draft
    default:
      return s.u32();
  }
}

Bytes sealed_initial(Script& s) {
  InitialFields f;
  const std::uint8_t shape = s.byte();
  f.version = (shape & 0x80) ? version(s) : 1;
  f.dcid = cid(s, (shape & 0x40) ? 0 : 8, 20);
  f.scid = cid(s, 0, 20);
  if (shape & 0x20) f.token = s.bytes(s.byte() % 32);
  f.pn_len = 1 + (shape & 0x03);
  f.packet_number = s.u16();
  f.pad_to = (shape & 0x10) ? 0 : 1200;
  f.frames = s.bytes(s.u16() % 1300);
  auto sealed = seal_initial(f);
  return sealed ? std::move(*sealed) : Bytes{};
}

Bytes long_header(Script& s, const Bytes* dcid) {
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(0x80 | s.byte()));
  const std::uint32_t v = version(s);
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(v >> shift));
  const Bytes d = dcid != nullptr ? *dcid : cid(s, 0, 20);
  out.push_back(static_cast<std::uint8_t>(d.size()));
  out.insert(out.end(), d.begin(), d.end());
  const Bytes sc = cid(s, 0, 20);
  out.push_back(static_cast<std::uint8_t>(sc.size()));
  out.insert(out.end(), sc.begin(), sc.end());
  const Bytes rest = s.bytes(s.u16() % kMaxDatagram);
  out.insert(out.end(), rest.begin(), rest.end());
  if (s.byte() & 1) out.resize(std::max<std::size_t>(out.size(), 1200), 0);
  return out;
}

// Starting points for the corpus, written to dir: the live client's real
// first packet replayed as it was, and its frames (the whole ClientHello)
// as a script that seals them again, for the fuzzer to change.
void write_seeds(const char* dir, const std::vector<Bytes>& kept) {
  std::vector<Bytes> seeds;
  if (!kept.empty()) seeds.push_back(Bytes{static_cast<std::uint8_t>(Op::Replay), 0, 0, 0, 0});
  for (const auto& datagram : kept) {
    auto f = open_initial(datagram);
    if (!f || f->dcid.size() < 8 || f->dcid.size() > 20 || f->scid.size() > 20 ||
        f->frames.size() >= 1300) {
      continue;
    }
    Bytes seed{static_cast<std::uint8_t>(Op::SealedInitial), 0,
               static_cast<std::uint8_t>(f->pn_len - 1)};
    seed.push_back(static_cast<std::uint8_t>(f->dcid.size() - 8));
    seed.insert(seed.end(), f->dcid.begin(), f->dcid.end());
    seed.push_back(static_cast<std::uint8_t>(f->scid.size()));
    seed.insert(seed.end(), f->scid.begin(), f->scid.end());
    seed.push_back(static_cast<std::uint8_t>(f->packet_number >> 8));
    seed.push_back(static_cast<std::uint8_t>(f->packet_number));
    seed.push_back(static_cast<std::uint8_t>(f->frames.size() >> 8));
    seed.push_back(static_cast<std::uint8_t>(f->frames.size()));
    seed.insert(seed.end(), f->frames.begin(), f->frames.end());
    seeds.push_back(std::move(seed));
  }
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    const std::string path = std::string(dir) + "/seed-" + std::to_string(i);
    if (FILE* out = std::fopen(path.c_str(), "wb")) {
      std::fwrite(seeds[i].data(), 1, seeds[i].size(), out);
      std::fclose(out);
    }
  }
  std::fprintf(stderr, "quic_packet: %zu seeds written to %s\n", seeds.size(), dir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = new World();  // lives as long as the process
  World& w = *world;
  if (w.inputs == 0) {
    // TAVOKU_QUIC_SEEDS=dir: write the seeds there first.
    if (const char* dir = std::getenv("TAVOKU_QUIC_SEEDS")) write_seeds(dir, w.relay->kept());
  }
  ++w.inputs;
  Script s(data, size);
  auto scratch = w.bind(w.scratch_host, server_config(kScratchConnections));
  scratch->listen(InboundHooks{});
  const auto kept = w.relay->kept();
  const udp::endpoint live_address = w.relay->address();

  for (std::size_t i = 0; i < kMaxDatagrams && !s.done(); ++i) {
    const std::uint8_t op_byte = s.byte();
    const auto op = static_cast<Op>(op_byte % static_cast<std::uint8_t>(Op::Count));
    // Which stranger sends it; the live client's own address when spoofed.
    const std::uint8_t who = s.byte();
    udp::endpoint from = w.hostile[who % kHostilePeers]->local_endpoint();
    bool to_live = (op_byte & 0x80) != 0;
    Bytes datagram;
    switch (op) {
      case Op::Noise:
        datagram = s.bytes(s.u16() % kMaxDatagram);
        break;
      case Op::SealedInitial:
        datagram = sealed_initial(s);
        break;
      case Op::LongHeader:
        datagram = long_header(s, nullptr);
        break;
      case Op::ShortToLive: {
        datagram.push_back(static_cast<std::uint8_t>(0x40 | (s.byte() & 0x3f)));
        datagram.insert(datagram.end(), w.relay->live_cid().begin(), w.relay->live_cid().end());
        const Bytes rest = s.bytes(s.u16() % kMaxDatagram);
        datagram.insert(datagram.end(), rest.begin(), rest.end());
        to_live = true;
        break;
      }
      case Op::LongToLive:
        datagram = long_header(s, &w.relay->live_cid());
        to_live = true;
        break;
      case Op::Replay: {
        if (kept.empty()) break;
        datagram = kept[s.byte() % kept.size()];
        // A few bytes changed, or none: a replay as it was.
        const std::size_t changes = s.byte() % 4;
        for (std::size_t c = 0; c < changes && !datagram.empty(); ++c) {
          const std::size_t at = s.u16() % datagram.size();
          datagram[at] ^= s.byte();
        }
        if (s.byte() & 1) datagram.resize(datagram.size() - s.u16() % (datagram.size() + 1));
        break;
      }
      case Op::Coalesced: {
        datagram = sealed_initial(s);
        const Bytes more = s.byte() & 1 ? sealed_initial(s) : s.bytes(s.u16() % kMaxDatagram);
        datagram.insert(datagram.end(), more.begin(), more.end());
        break;
      }
      case Op::Count:
        break;
    }
    if (to_live && (who & 0x80)) from = live_address;
    if (to_live) {
      w.live_server->deliver(datagram, from);
    } else {
      scratch->deliver(datagram, from);
    }
    fuzz::settle(w.io);
  }
  fuzz::settle(w.io);
  w.drain_hostile();

  if (scratch->connection_count() > kScratchConnections) {
    fuzz::broken("the scratch server holds more connections than it allows");
  }
  if (w.live_server->connection_count() > kLiveConnections) {
    fuzz::broken("the live server holds more connections than it allows");
  }
  if (w.live->state() != QuicConnection::State::Established) {
    fuzz::broken("strangers' datagrams ended the live connection");
  }
  if (w.inputs % kCheckEvery == 0) {
    if (!w.round_trip()) fuzz::broken("the live connection no longer carries a stream");
    if (scratch->connection_count() < kScratchConnections) {
      auto honest = w.dial(*w.client, scratch->local_endpoint(), w.scratch_host.peer_id());
      if (!honest) fuzz::broken("an honest client cannot get into a server with room");
      honest->close();
    }
  }
  scratch->close();
  scratch.reset();
  fuzz::settle(w.io);
  return 0;
}
