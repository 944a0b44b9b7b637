#pragma once

#include "tavoku/core/error.hpp"
#include "tavoku/core/identity.hpp"
#include "tavoku/core/wire.hpp"

namespace tavoku::core {

// The text carried by an Identity error for a sender key that is not a
// point on the curve.
inline constexpr std::string_view kInvalidPublicKeyText =
    "invalid Ed25519 public key: not a point on the curve";

// Encodes the message and signs the encoding with the identity.
SignedEnvelope seal_envelope(const WireMessage& message, const Identity& identity);

// The encoded envelope, ready to send.
Bytes encode_envelope(const SignedEnvelope& envelope);

// Reads an envelope from a peer's request. Bytes after the last field are
// ignored; the payload inside must still decode exactly when opened.
Result<SignedEnvelope> decode_envelope(ByteView bytes);

struct OpenedEnvelope {
  WireMessage message;
  PublicKey sender{};
};

// Checks, in order: the sender key is a curve point (Identity), the
// signature is 64 bytes (Crypto "invalid signature length"), it verifies
// (InvalidSignature), and the payload decodes (Serialization).
Result<OpenedEnvelope> open_envelope(const SignedEnvelope& envelope);

// BLAKE3 of the encoding of the EncryptedDm as a WireMessage (its u32
// index, the nonce and the length-prefixed ciphertext). Random nonces make
// every encryption's id different.
ContentId content_id(const EncryptedDm& message);

}  // namespace tavoku::core
