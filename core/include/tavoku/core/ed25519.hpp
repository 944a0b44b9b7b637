#pragma once

#include "tavoku/core/bytes.hpp"

// Ed25519 public-key checks and signature verification.
//
// Deliberately more permissive than libsodium's crypto_sign_verify_detached:
// keys and R values of small or mixed order are accepted, a key's y may be
// non-canonical (>= 2^255 - 19), and the equation is the cofactorless
// R == [s]B - [k]A compared on R's encoding. Some peers sign in ways a strict
// verifier refuses, and we must interoperate with them. Everything here runs
// in variable time; all inputs are public.
namespace tavoku::core::ed25519 {

// True when the 32 bytes decompress to a curve point: y (bit 255 cleared) is
// reduced mod p, and x^2 = (y^2 - 1) / (d y^2 + 1) has a square root. No
// order or subgroup check; x = 0 with the sign bit set is accepted.
bool is_valid_public_key(const ByteArray<32>& public_key);

// True when `signature` is 64 bytes R || s with s < L, the key decompresses,
// and the canonical encoding of [s]B - [k]A equals R byte for byte, where
// k = SHA-512(R || public_key || message) mod L over the key bytes as given.
bool verify(const ByteArray<32>& public_key, ByteView message, ByteView signature);

}  // namespace tavoku::core::ed25519
