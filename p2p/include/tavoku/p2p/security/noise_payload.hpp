#pragma once

#include "tavoku/core/bytes.hpp"
#include "tavoku/p2p/error.hpp"

namespace tavoku::p2p::noise {

// The libp2p handshake payload:
//   NoiseHandshakePayload { bytes identity_key = 1; bytes identity_sig = 2;
//                           NoiseExtensions extensions = 4; }
// We send no extensions and ignore the peer's, so the stream multiplexer is
// always negotiated afterwards with multistream-select.
struct HandshakePayload {
  core::Bytes identity_key;  // encoded public key
  core::Bytes identity_sig;  // over "noise-libp2p-static-key:" || static key
};

core::Bytes encode_payload(const HandshakePayload& payload);
// Protocol when malformed or when the key or signature is missing.
Result<HandshakePayload> decode_payload(core::ByteView bytes);

// The text signed together with the Noise static key.
inline constexpr std::string_view kStaticKeySignaturePrefix = "noise-libp2p-static-key:";

}  // namespace tavoku::p2p::noise
