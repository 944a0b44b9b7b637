#pragma once

#include <cstdint>

#include "tavoku/core/bytes.hpp"
#include "tavoku/core/identity.hpp"
#include "tavoku/p2p/error.hpp"

// libp2p's encoding of public keys: the protobuf message
// PublicKey { required KeyType Type = 1; required bytes Data = 2; }.
// We hold Ed25519 identities only; other key types are recognised and
// refused as unsupported.
namespace tavoku::p2p::crypto {

enum class KeyType : std::uint8_t { Rsa = 0, Ed25519 = 1, Secp256k1 = 2, Ecdsa = 3 };

// The 36-byte encoding of an Ed25519 public key (08 01 12 20 || key).
core::Bytes encode_ed25519_public_key(const core::PublicKey& key);

// Decodes an encoded public key. Protocol when it is malformed or the
// Ed25519 data is not 32 bytes; Unsupported for the other key types.
Result<core::PublicKey> decode_ed25519_public_key(core::ByteView encoded);

// Ed25519 signature check as every peer of this program applies it.
bool verify_ed25519(const core::PublicKey& key, core::ByteView message, core::ByteView signature);

}  // namespace tavoku::p2p::crypto
