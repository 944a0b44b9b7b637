#pragma once

// Small pieces for tests in which a peer misbehaves on purpose: hosts on
// loopback ports the system picks, a peer that upgrades a TCP connection by
// hand and then writes raw Yamux frames, a behaviour whose streams run what
// the test says, and bounded waits.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <optional>
#include <stdexcept>

#include "coro_test.hpp"
#include "tavoku/p2p/muxer/yamux_frame.hpp"
#include "tavoku/p2p/negotiation/multistream.hpp"
#include "tavoku/p2p/security/noise_connection.hpp"
#include "tavoku/p2p/swarm/swarm.hpp"
#include "tavoku/p2p/transport/tcp_transport.hpp"

namespace tavoku::p2p::testing {

namespace asio = boost::asio;

inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// A bound for what should happen at once, generous for loopback and
// sanitizers yet shorter than the five seconds a closing connection may
// spend flushing its last frames.
inline constexpr milliseconds kPrompt(3000);

// ASSERT_TRUE for coroutines, which cannot `return`: records the failure
// and ends the coroutine. More text can be streamed in.
#define CO_ASSERT_TRUE(condition) \
  if (condition) {                \
  } else                          \
    co_return ADD_FAILURE() << "expected: " #condition " "

inline Keypair make_keypair() {
  return Keypair(std::make_shared<core::Identity>(core::Identity::generate()));
}

inline std::shared_ptr<Swarm> make_swarm(asio::io_context& io, SwarmConfig config = {}) {
  auto swarm = Swarm::create(io.get_executor(), make_keypair(), config);
  swarm->add_transport(make_tcp_transport(*swarm));
  return swarm;
}

// Listens on a loopback port the system picks; the address names the host.
inline Multiaddr listen_local(Swarm& swarm) {
  auto addresses = swarm.listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  if (!addresses || addresses->empty()) throw std::runtime_error("cannot listen on loopback");
  return addresses->front().with_peer_id(swarm.local_peer_id());
}

inline asio::ip::tcp::endpoint endpoint_of(const Multiaddr& address) {
  auto endpoint = to_tcp_endpoint(address);
  if (!endpoint) throw std::runtime_error("not a TCP address");
  return *endpoint;
}

template <class T>
Task<void> finish_into(Task<T> task, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(task));
}

// The outcome of task, or nothing when it has not finished within limit
// (it is then left running). Guards the waits a missing deadline of ours
// would make endless.
template <class T>
Task<std::optional<T>> within(Task<T> task, milliseconds limit = kPatience) {
  auto executor = co_await asio::this_coro::executor;
  auto out = std::make_shared<std::optional<T>>();
  asio::co_spawn(executor, finish_into(std::move(task), out), asio::detached);
  for (auto waited = milliseconds(0); !*out && waited < limit; waited += kTick)
    co_await sleep_for(kTick);
  co_return std::move(*out);
}

// Takes the swarm's own events as a consumer would, in order.
inline Task<void> record_events(std::shared_ptr<Swarm> swarm, std::vector<SwarmEvent>& out) {
  for (;;) {
    while (auto event = swarm->poll_event())
      out.push_back(std::move(*event));
    co_await swarm->wait_for_events();
  }
}

template <class T>
std::vector<const T*> all_of(const std::vector<SwarmEvent>& events) {
  std::vector<const T*> out;
  for (const auto& event : events) {
    if (const auto* e = std::get_if<T>(&event)) out.push_back(e);
  }
  return out;
}

// A behaviour whose inbound streams run the handler the test gives it.
class Scripted final : public Behaviour {
 public:
  using Handler = std::function<Task<void>(std::shared_ptr<Connection>, NegotiatedStream)>;

  Scripted(std::string protocol, Handler handler)
      : protocol_(std::move(protocol)), handler_(std::move(handler)) {}

  std::vector<std::string> inbound_protocols() const override { return {protocol_}; }
  Task<void> handle_inbound(std::shared_ptr<Connection> connection,
                            NegotiatedStream stream) override {
    return handler_(std::move(connection), std::move(stream));
  }

 private:
  std::string protocol_;
  Handler handler_;
};

// Keeps a stream open and silent for longer than any test runs.
inline Task<void> hold(NegotiatedStream stream) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(kUseTuple);
  stream.stream->reset();
}

// Connects to address and upgrades like any dialer (multistream, Noise,
// multistream), leaving the test to speak Yamux by hand. Null on failure.
inline Task<std::unique_ptr<NoiseConnection>> raw_dial(const Multiaddr& address,
                                                       const Keypair& key) {
  const auto endpoint = endpoint_of(address);
  const std::chrono::steady_clock::duration limit = kPatience;
  auto tcp = co_await tcp_connect(endpoint, limit);
  if (!tcp) co_return nullptr;
  const auto noise = just(kNoiseProtocolId);
  if (auto chosen = co_await multistream::select_outbound(**tcp, noise); !chosen) {
    co_return nullptr;
  }
  std::unique_ptr<ByteStream> raw = std::move(*tcp);
  const std::optional<PeerId> anyone;
  auto secured = co_await secure_outbound(std::move(raw), key, anyone);
  if (!secured) co_return nullptr;
  const auto yamux = just(kYamuxProtocolId);
  if (auto chosen = co_await multistream::select_outbound(*secured->stream, yamux); !chosen) {
    co_return nullptr;
  }
  co_return std::move(secured->stream);
}

// The listening side of raw_dial: takes one connection from acceptor.
inline Task<std::unique_ptr<NoiseConnection>> raw_accept(asio::ip::tcp::acceptor& acceptor,
                                                         const Keypair& key) {
  auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
  if (ec) co_return nullptr;
  std::unique_ptr<ByteStream> raw = std::make_unique<TcpStream>(std::move(socket));
  const auto noise = just(kNoiseProtocolId);
  if (auto chosen = co_await multistream::select_inbound(*raw, noise); !chosen) {
    co_return nullptr;
  }
  auto secured = co_await secure_inbound(std::move(raw), key);
  if (!secured) co_return nullptr;
  const auto yamux = just(kYamuxProtocolId);
  if (auto chosen = co_await multistream::select_inbound(*secured->stream, yamux); !chosen) {
    co_return nullptr;
  }
  co_return std::move(secured->stream);
}

inline void append_frame(core::Bytes& out, yamux::FrameType type, std::uint16_t flags,
                         std::uint32_t stream_id, std::uint32_t length) {
  yamux::append_header(out, {0, type, flags, stream_id, length});
}

inline core::Bytes frame(yamux::FrameType type, std::uint16_t flags, std::uint32_t stream_id,
                         std::uint32_t length) {
  core::Bytes out;
  append_frame(out, type, flags, stream_id, length);
  return out;
}

// The next frame's header; a data frame's payload is read and dropped.
inline Task<std::optional<yamux::FrameHeader>> next_frame(ByteStream& stream) {
  std::uint8_t header[yamux::kHeaderLen];
  if (!co_await read_exact(stream, header)) co_return std::nullopt;
  auto parsed = yamux::parse_header(header);
  if (parsed && parsed->type == yamux::FrameType::Data && parsed->length > 0) {
    core::Bytes payload(parsed->length);
    if (!co_await read_exact(stream, payload)) co_return std::nullopt;
  }
  co_return parsed;
}

// Reads whatever arrives until the stream ends, so our writes never back up.
inline Task<void> drain(ByteStream& stream) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    auto n = co_await stream.read_some(buffer);
    if (!n || *n == 0) co_return;
  }
}

}  // namespace tavoku::p2p::testing
