#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>

#include "fuzz_stream.hpp"
#include "tavoku/p2p/muxer/yamux_session.hpp"
#include "tavoku/p2p/security/noise_connection.hpp"

namespace {

void drain(boost::asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

}  // namespace

// The fuzzer's input as the plaintext a peer sends inside Noise: the
// session must parse every frame sequence without crashing, and must never
// buffer more than its windows allow.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavoku::p2p;
  const tavoku::core::SecretBytes<32> key;
  // Encrypt the input into Noise frames with the key the session reads with.
  noise::CipherState sealer(key.copy());
  tavoku::core::Bytes wire;
  for (std::size_t pos = 0; pos < size || pos == 0; pos += noise::kMaxPlaintextLen) {
    const std::size_t n = std::min(noise::kMaxPlaintextLen, size - pos);
    const std::size_t len = n + noise::kTagLen;
    const std::size_t at = wire.size();
    wire.resize(at + 2 + len);
    wire[at] = static_cast<std::uint8_t>(len >> 8);
    wire[at + 1] = static_cast<std::uint8_t>(len);
    sealer.encrypt({}, {data + pos, n}, wire.data() + at + 2);
    if (size == 0) break;
  }
  boost::asio::io_context io;
  {
    noise::TransportCiphers ciphers{noise::CipherState(tavoku::core::SecretBytes<32>()),
                                    noise::CipherState(key.copy())};
    auto connection = std::make_unique<NoiseConnection>(std::make_unique<fuzz::InputStream>(wire),
                                                        std::move(ciphers));
    YamuxConfig config;
    config.max_streams = 8;
    auto session = std::make_shared<YamuxSession>(io.get_executor(), std::move(connection),
                                                  YamuxSession::Side::Server, config);
    session->start(
        [&](std::shared_ptr<MuxedStream> stream) {
          // Read a little from every stream, then drop it.
          boost::asio::co_spawn(
              io,
              [stream]() -> Task<void> {
                std::uint8_t buffer[512];
                co_await stream->read_some(buffer);
              },
              boost::asio::detached);
        },
        nullptr, nullptr);
    // All of it is in memory: running the handlers that are ready until
    // none are left plays the whole input through. Waiting on the clock
    // instead would cost every input the full wait, since the session's
    // idle waits keep the io_context busy and its deadlines lie seconds off.
    drain(io);
    session->close();
    drain(io);
  }
  return 0;
}
