// p2p_bench: the C++ side of bench/p2p_vs_js. One JSON object per line.
//
//   p2p_bench chacha                       single-core ChaCha20-Poly1305 speed
//   p2p_bench tcp --mib N                  N MiB over one plain loopback TCP
//                                          connection between two processes:
//                                          the ceiling any secured stream
//                                          over it stays under
//   p2p_bench serve [--transport T]        listens on loopback over T (tcp,
//                                          the default, or quic), serves bulk
//                                          streams and direct messages until
//                                          standard input closes
//   p2p_bench bulk --to ADDR --mib N       one stream: N MiB out, time to ack
//   p2p_bench dm --to ADDR --count N       N sequential 1 KiB requests
//   p2p_bench send --to ADDR --file PATH   dials, sends one request of the
//                                          file's bytes: time to ack
//
// The client modes dial over whichever transport ADDR names.
//
// The bulk protocol: the client writes its bytes and half-closes; the server
// reads to the end and answers with the byte count as 8 big-endian bytes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "tavoku/core/random.hpp"
#include "tavoku/node/protocols.hpp"
#include "tavoku/p2p/protocols/identify.hpp"
#include "tavoku/p2p/protocols/ping.hpp"
#include "tavoku/p2p/security/noise_cipher.hpp"
#include "tavoku/p2p/swarm/swarm.hpp"
#include "tavoku/p2p/transport/quic/quic_transport.hpp"

namespace {

namespace asio = boost::asio;
namespace p2p = tavoku::p2p;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBulkProtocol = "/tavoku/bench-bulk/1.0.0";
constexpr std::size_t kChunk = 256 * 1024;
// The stream window both our peers offer: js-libp2p grows its windows up to
// 16 MiB on a fast stream, and a 256 KiB one would stall every round trip.
constexpr std::uint32_t kStreamWindow = 16 * 1024 * 1024;

class BulkBehaviour final : public p2p::Behaviour,
                            public std::enable_shared_from_this<BulkBehaviour> {
 public:
  std::vector<std::string> inbound_protocols() const override {
    return {std::string(kBulkProtocol)};
  }
  p2p::Task<void> handle_inbound(std::shared_ptr<p2p::Connection>,
                                 p2p::NegotiatedStream stream) override {
    std::vector<std::uint8_t> buffer(kChunk);
    std::uint64_t total = 0;
    for (;;) {
      auto n = co_await stream.stream->read_some(buffer);
      if (!n) co_return;
      if (*n == 0) break;
      total += *n;
    }
    std::uint8_t count[8];
    for (int i = 0; i < 8; ++i)
      count[i] = static_cast<std::uint8_t>(total >> (56 - 8 * i));
    co_await stream.stream->write(count);
    co_await stream.stream->close_write();
  }
};

struct Host {
  std::shared_ptr<p2p::Swarm> swarm;
  std::shared_ptr<p2p::request_response::Behaviour> dm;
};

Host make_host(asio::io_context& io) {
  Host host;
  p2p::SwarmConfig config;
  config.yamux.receive_window = kStreamWindow;
  host.swarm = p2p::Swarm::create(
      io.get_executor(),
      p2p::Keypair(std::make_shared<tavoku::core::Identity>(tavoku::core::Identity::generate())),
      config);
  host.swarm->add_transport(p2p::make_tcp_transport(*host.swarm));
  host.swarm->add_transport(p2p::make_quic_transport(*host.swarm));
  host.dm =
      std::make_shared<p2p::request_response::Behaviour>(tavoku::node::direct_message_config());
  host.swarm->add_behaviour(
      std::make_shared<p2p::identify::Behaviour>(tavoku::node::identify_config()));
  host.swarm->add_behaviour(std::make_shared<p2p::ping::Behaviour>());
  host.swarm->add_behaviour(host.dm);
  host.swarm->add_behaviour(std::make_shared<BulkBehaviour>());
  return host;
}

void print_line(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Single-core ChaCha20-Poly1305 over 64 KiB messages, like Noise's: through
// the transport's own cipher (OpenSSL) and through libsodium, for reference.
int chacha() {
  tavoku::core::ensure_sodium();
  std::vector<std::uint8_t> buffer(64 * 1024 + 16);
  const tavoku::core::ByteView plaintext(buffer.data(), 65536);
  auto measure = [&](auto encrypt_once) {
    std::uint64_t bytes = 0;
    const auto start = Clock::now();
    const auto until = start + std::chrono::seconds(2);
    while (Clock::now() < until) {
      for (int i = 0; i < 64; ++i) {
        encrypt_once();
        bytes += 65536;
      }
    }
    return bytes / std::chrono::duration<double>(Clock::now() - start).count() / 1048576.0;
  };
  p2p::noise::CipherState transport(
      tavoku::core::SecretBytes<32>(tavoku::core::random_array<32>()));
  const double ours = measure([&] { transport.encrypt({}, plaintext, buffer.data()); });
  std::uint8_t key[32];
  std::memset(key, 1, sizeof key);
  std::uint8_t nonce[12];
  std::memset(nonce, 0, sizeof nonce);
  const double sodium = measure([&] {
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(buffer.data(), buffer.data() + 65536,
                                                       nullptr, buffer.data(), 65536, nullptr, 0,
                                                       nullptr, nonce, key);
    ++nonce[0];
  });
  print_line("{\"chacha20poly1305_mib_s\":" + std::to_string(ours) +
             ",\"libsodium_mib_s\":" + std::to_string(sodium) + "}");
  return 0;
}

// The 8-byte big-endian count the bulk protocol answers with.
std::uint64_t read_count(const std::uint8_t count[8]) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i)
    value = (value << 8) | count[i];
  return value;
}

// Writes all of data to a blocking socket; false on any error.
bool send_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The receiving process of `tcp`: reads to the end in kChunk reads, the
// same size the bulk server asks its stream for, and answers with the count.
int tcp_receive(const sockaddr_in& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return 1;
  std::vector<std::uint8_t> buffer(kChunk);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) return 1;
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  std::uint8_t count[8];
  for (int i = 0; i < 8; ++i)
    count[i] = static_cast<std::uint8_t>(total >> (56 - 8 * i));
  const bool sent = send_all(fd, count, sizeof count);
  ::close(fd);
  return sent ? 0 : 1;
}

// Plain TCP on loopback, one connection, sender and receiver in their own
// processes like the bulk benchmark's peers, socket options as our
// transport sets them (TCP_NODELAY, kernel-tuned buffers).
int tcp(std::uint64_t mib) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 1;
  }
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(listener);
    ::_exit(tcp_receive(address));
  }
  const int fd = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  if (fd < 0) return 1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<std::uint8_t> chunk(kChunk);
  tavoku::core::random_bytes(chunk);
  const std::uint64_t total = mib * 1024 * 1024;
  const auto start = Clock::now();
  for (std::uint64_t sent = 0; sent < total; sent += kChunk) {
    if (!send_all(fd, chunk.data(), chunk.size())) return 1;
  }
  ::shutdown(fd, SHUT_WR);
  std::uint8_t count[8];
  std::size_t have = 0;
  while (have < sizeof count) {
    const ssize_t n = ::recv(fd, count + have, sizeof count - have, 0);
    if (n <= 0) return 1;
    have += static_cast<std::size_t>(n);
  }
  // A receiver that saw fewer bytes than were sent makes the number void.
  if (read_count(count) != total) return 1;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  print_line("{\"bytes\":" + std::to_string(total) + ",\"seconds\":" + std::to_string(seconds) +
             ",\"mib_s\":" + std::to_string(mib / seconds) + "}");
  return 0;
}

asio::awaitable<int> serve(asio::io_context& io, Host& host, const std::string& transport) {
  const char* listen = transport == "quic"  ? "/ip4/127.0.0.1/udp/0/quic-v1"
                       : transport == "tcp" ? "/ip4/127.0.0.1/tcp/0"
                                            : nullptr;
  if (listen == nullptr) co_return 2;
  auto addrs = host.swarm->listen(*p2p::Multiaddr::parse(listen));
  if (!addrs) co_return 1;
  print_line("{\"address\":\"" +
             addrs->front().with_peer_id(host.swarm->local_peer_id()).to_string() + "\"}");
  asio::co_spawn(
      io,
      [s = host.swarm, dm = host.dm]() -> asio::awaitable<void> {
        for (;;) {
          while (s->poll_event()) {
          }
          if (auto event = dm->poll_event()) {
            if (auto* r = std::get_if<p2p::request_response::InboundRequest>(&*event)) {
              r->channel.respond({});
            }
            continue;
          }
          co_await s->wait_for_events();
        }
      },
      asio::detached);
  asio::posix::stream_descriptor input(io, ::dup(STDIN_FILENO));
  char buffer[64];
  for (;;) {
    auto [ec, n] =
        co_await input.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  host.swarm->shutdown();
  co_return 0;
}

asio::awaitable<int> bulk(Host& host, const p2p::Multiaddr& to, std::uint64_t mib) {
  std::vector<p2p::Multiaddr> addresses(1, to);
  auto connection = co_await host.swarm->dial(std::nullopt, std::move(addresses));
  if (!connection) co_return 1;
  const std::vector<std::string> protocols(1, std::string(kBulkProtocol));
  std::vector<std::uint8_t> chunk(kChunk);
  tavoku::core::random_bytes(chunk);
  const std::uint64_t total = mib * 1024 * 1024;
  const auto start = Clock::now();
  auto stream = co_await host.swarm->open_stream(*connection, protocols);
  if (!stream) co_return 1;
  for (std::uint64_t sent = 0; sent < total; sent += kChunk) {
    if (!co_await stream->stream->write(chunk)) co_return 1;
  }
  co_await stream->stream->close_write();
  std::uint8_t count[8];
  if (!co_await p2p::read_exact(*stream->stream, count)) co_return 1;
  if (read_count(count) != total) co_return 1;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  print_line("{\"bytes\":" + std::to_string(total) + ",\"seconds\":" + std::to_string(seconds) +
             ",\"mib_s\":" + std::to_string(mib / seconds) + "}");
  host.swarm->shutdown();
  co_return 0;
}

asio::awaitable<int> dm(Host& host, const p2p::Multiaddr& to, int count) {
  std::vector<p2p::Multiaddr> addresses(1, to);
  auto connection = co_await host.swarm->dial(std::nullopt, std::move(addresses));
  if (!connection) co_return 1;
  tavoku::core::Bytes data(1024);
  tavoku::core::random_bytes(data);
  // One request first so the connection's identify exchange is out of the way.
  if (!co_await host.dm->request(*connection, data)) co_return 1;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (!co_await host.dm->request(*connection, data)) co_return 1;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  print_line("{\"requests\":" + std::to_string(count) + ",\"seconds\":" + std::to_string(seconds) +
             ",\"per_second\":" + std::to_string(count / seconds) + "}");
  host.swarm->shutdown();
  co_return 0;
}

// One request of a file's bytes: how long a large message takes to be
// acknowledged, and a way to send one bigger than a command line holds.
asio::awaitable<int> send(Host& host, const p2p::Multiaddr& to, const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) co_return 2;
  const tavoku::core::Bytes data((std::istreambuf_iterator<char>(file)),
                                 std::istreambuf_iterator<char>());
  std::vector<p2p::Multiaddr> addresses(1, to);
  const auto start = Clock::now();
  auto connection = co_await host.swarm->dial(std::nullopt, std::move(addresses));
  if (!connection) co_return 1;
  if (!co_await host.dm->request(*connection, data)) co_return 1;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  print_line("{\"bytes\":" + std::to_string(data.size()) +
             ",\"seconds\":" + std::to_string(seconds) + "}");
  host.swarm->shutdown();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: p2p_bench chacha|tcp --mib N|serve [--transport tcp|quic]|"
                 "bulk --to ADDR --mib N|dm --to ADDR --count N|send --to ADDR --file PATH\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "chacha") return chacha();
  std::string to;
  std::string transport = "tcp";
  std::string file;
  std::uint64_t mib = 256;
  int count = 2000;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--to") to = argv[i + 1];
    if (flag == "--mib") mib = std::stoull(argv[i + 1]);
    if (flag == "--count") count = std::stoi(argv[i + 1]);
    if (flag == "--transport") transport = argv[i + 1];
    if (flag == "--file") file = argv[i + 1];
  }
  if (mode == "tcp") return tcp(mib);
  asio::io_context io(1);
  Host host = make_host(io);
  int code = 1;
  auto body = [&]() -> asio::awaitable<int> {
    if (mode == "serve") co_return co_await serve(io, host, transport);
    auto address = p2p::Multiaddr::parse(to);
    if (!address) co_return 2;
    if (mode == "bulk") co_return co_await bulk(host, *address, mib);
    if (mode == "dm") co_return co_await dm(host, *address, count);
    if (mode == "send") co_return co_await send(host, *address, file);
    co_return 2;
  };
  asio::co_spawn(io, body(), [&](std::exception_ptr e, int c) {
    if (e) std::rethrow_exception(e);
    code = c;
    io.stop();
  });
  io.run();
  return code;
}
