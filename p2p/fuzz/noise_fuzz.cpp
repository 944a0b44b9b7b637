#include <memory>

#include "fuzz_stream.hpp"
#include "tavoku/p2p/security/noise_connection.hpp"
#include "tavoku/p2p/security/noise_handshake.hpp"
#include "tavoku/p2p/security/noise_payload.hpp"

// Peer input at every step a peer can reach: handshake messages in both
// roles, the handshake payload, and the framed transport after it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavoku::p2p;
  const tavoku::core::ByteView input(data, size);

  noise::XxHandshake responder(noise::Role::Responder, noise::DhKeypair::generate());
  (void)responder.read_message(input);

  noise::XxHandshake initiator(noise::Role::Initiator, noise::DhKeypair::generate());
  (void)initiator.write_message({});
  (void)initiator.read_message(input);

  (void)noise::decode_payload(input);

  // Transport frames with a key the input does not know: nothing may
  // authenticate, and nothing may crash on the way to finding that out.
  fuzz::run([&]() -> Task<void> {
    noise::TransportCiphers ciphers{
        noise::CipherState(tavoku::core::SecretBytes<32>(
            tavoku::core::ByteView(data, std::min<std::size_t>(size, 32)))),
        noise::CipherState(tavoku::core::SecretBytes<32>())};
    NoiseConnection connection(std::make_unique<fuzz::InputStream>(input), std::move(ciphers));
    for (int i = 0; i < 64; ++i) {
      auto view = co_await connection.read_view();
      if (!view || view->empty()) break;
    }
  });
  return 0;
}
