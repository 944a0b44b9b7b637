/*
 * Serializes the keypair's Ed25519 public key through encode_ed25519_public_key, leaving the
 * private half untouched.
 */
#include "tavoku/p2p/crypto/keypair.hpp"

#include "tavoku/p2p/crypto/public_key.hpp"

namespace tavoku::p2p {

core::Bytes Keypair::encoded_public_key() const {
  return crypto::encode_ed25519_public_key(identity_->public_key());
}

}  // namespace tavoku::p2p
