#pragma once

#include <memory>
#include <optional>

#include "tavoku/p2p/crypto/keypair.hpp"
#include "tavoku/p2p/multiformats/peer_id.hpp"
#include "tavoku/p2p/security/noise_handshake.hpp"
#include "tavoku/p2p/security/noise_sealer.hpp"
#include "tavoku/p2p/security/secure_channel.hpp"
#include "tavoku/p2p/transport/byte_stream.hpp"

namespace tavoku::p2p {

// The protocol id of libp2p's Noise channel.
inline constexpr std::string_view kNoiseProtocolId = "/noise";

// A stream secured by Noise: each message is a two-byte big-endian length
// and a ChaChaPoly ciphertext of at most 65535 bytes. Owns the stream below.
class NoiseConnection final : public SecureChannel {
 public:
  NoiseConnection(std::unique_ptr<ByteStream> inner, noise::TransportCiphers ciphers);

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;
  // Sends data at once: stage() and flush() in one.
  Task<Result<void>> write(core::ByteView data) override;
  void close() override { inner_->close(); }

  bool stage(core::ByteView data) override;
  std::size_t staged() const override { return sealer_.size(); }
  Task<Result<void>> flush() override;
  Task<Result<core::ByteView>> read_view() override;

 private:
  Task<Result<bool>> fill_message();

  std::unique_ptr<ByteStream> inner_;
  noise::Sealer sealer_;
  noise::CipherState receive_;
  core::Bytes in_;               // raw bytes read, decrypted in place
  std::size_t in_begin_ = 0;     // first raw byte not yet taken
  std::size_t in_end_ = 0;       // end of the raw bytes read
  std::size_t plain_begin_ = 0;  // decrypted bytes not yet handed out
  std::size_t plain_end_ = 0;
  ByteBuffer sending_;  // the messages of the flush under way
  bool failed_ = false;
};

struct SecuredConnection {
  std::unique_ptr<NoiseConnection> stream;
  PeerId remote_peer;
};

// Runs the XX handshake as the initiator over raw, proving our identity and
// checking the peer's. With expected set, Authentication unless the peer
// proves that identity.
Task<Result<SecuredConnection>> secure_outbound(std::unique_ptr<ByteStream> raw,
                                                const Keypair& local,
                                                std::optional<PeerId> expected);

// Runs the XX handshake as the responder over raw.
Task<Result<SecuredConnection>> secure_inbound(std::unique_ptr<ByteStream> raw,
                                               const Keypair& local);

}  // namespace tavoku::p2p
