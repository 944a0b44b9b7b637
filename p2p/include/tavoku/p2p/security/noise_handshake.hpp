#pragma once

#include <optional>
#include <utility>

#include "tavoku/core/bytes.hpp"
#include "tavoku/core/secret.hpp"
#include "tavoku/p2p/error.hpp"
#include "tavoku/p2p/security/noise_cipher.hpp"

// The Noise_XX_25519_ChaChaPoly_SHA256 handshake as a pure state machine:
// bytes in, bytes out, no I/O. The libp2p layer on top decides what the
// payloads hold.
namespace tavoku::p2p::noise {

// An X25519 key pair; the secret half is wiped with it.
struct DhKeypair {
  core::SecretBytes<kDhLen> secret;
  core::ByteArray<kDhLen> public_key{};

  static DhKeypair generate();
  static DhKeypair from_secret(core::ByteView secret);
};

enum class Role : std::uint8_t { Initiator, Responder };

// The two transport ciphers after the handshake: one per direction.
struct TransportCiphers {
  CipherState send;
  CipherState receive;
};

class XxHandshake {
 public:
  // `ephemeral` is for known-answer tests; a fresh key is generated when absent.
  XxHandshake(Role role, DhKeypair static_key, core::ByteView prologue = {},
              std::optional<DhKeypair> ephemeral = std::nullopt);

  // Writes the next message of our turn with payload; fails when it is not
  // our turn or the payload does not fit one Noise message.
  Result<core::Bytes> write_message(core::ByteView payload);
  // Reads the next message of the peer's turn and returns its payload. Fails
  // with Protocol on a short message, a failed decryption or a low-order key.
  Result<core::Bytes> read_message(core::ByteView message);

  // True after the third message has been written or read.
  bool complete() const { return step_ == 3; }
  // The peer's static key, known once its static key has been read.
  const std::optional<core::ByteArray<kDhLen>>& remote_static() const { return remote_static_; }
  const core::ByteArray<kHashLen>& handshake_hash() const { return h_; }
  // The transport ciphers; only once complete(), and only once.
  TransportCiphers split();

 private:
  void mix_hash(core::ByteView data);
  void mix_key(core::ByteView input_key_material);
  bool dh(const core::SecretBytes<kDhLen>& secret, const core::ByteArray<kDhLen>& public_key);
  bool encrypt_and_hash(core::ByteView plaintext, core::Bytes& out);
  bool decrypt_and_hash(core::ByteView ciphertext, core::Bytes& out);
  bool our_turn() const;

  Role role_;
  int step_ = 0;  // messages exchanged so far
  DhKeypair s_;
  std::optional<DhKeypair> e_;
  std::optional<core::ByteArray<kDhLen>> remote_ephemeral_;
  std::optional<core::ByteArray<kDhLen>> remote_static_;
  core::SecretBytes<kHashLen> ck_;
  core::ByteArray<kHashLen> h_{};
  CipherState cipher_;
};

}  // namespace tavoku::p2p::noise
