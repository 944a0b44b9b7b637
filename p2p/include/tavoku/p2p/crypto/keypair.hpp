#pragma once

#include <memory>

#include "tavoku/core/identity.hpp"
#include "tavoku/p2p/multiformats/peer_id.hpp"

namespace tavoku::p2p {

// The host's identity key pair: the user's Ed25519 identity, shared with the
// rest of the program, seen through libp2p's eyes.
class Keypair {
 public:
  explicit Keypair(std::shared_ptr<const core::Identity> identity)
      : identity_(std::move(identity)),
        peer_id_(PeerId::from_public_key(identity_->public_key())) {}

  const PeerId& peer_id() const { return peer_id_; }
  const core::PublicKey& public_key() const { return identity_->public_key(); }
  // The key in libp2p's protobuf encoding.
  core::Bytes encoded_public_key() const;
  core::Signature sign(core::ByteView message) const { return identity_->sign(message); }

 private:
  std::shared_ptr<const core::Identity> identity_;
  PeerId peer_id_;
};

}  // namespace tavoku::p2p
