/*
 * Wraps an Ed25519 key pair derived from a 32-byte seed; generate passes a random seed to
 * from_secret, so new and restored identities are built the same way.
 */
#include "tavoku/core/identity.hpp"

#include <sodium.h>

#include "tavoku/core/ed25519.hpp"
#include "tavoku/core/hex.hpp"
#include "tavoku/core/random.hpp"

namespace tavoku::core {

Identity Identity::generate() {
  SecretBytes<32> seed;
  random_bytes(seed.span());
  return from_secret(seed);
}

Identity Identity::from_secret(const SecretBytes<32>& seed) {
  ensure_sodium();
  Identity id;
  id.seed_ = seed.copy();
  // Derivation is deterministic, so keeping the seed is enough to restore the whole pair.
  crypto_sign_seed_keypair(id.public_key_.data(), id.signing_key_.data(), seed.data());
  return id;
}

std::string Identity::public_key_hex() const {
  return to_hex(public_key_);
}

Signature Identity::sign(ByteView message) const {
  Signature sig;
  // The null argument skips the length output, as Ed25519 signatures have a fixed size.
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), signing_key_.data());
  return sig;
}

bool Identity::verify(const PublicKey& public_key, ByteView message, ByteView signature) {
  return ed25519::verify(public_key, message, signature);
}

}  // namespace tavoku::core
