#pragma once

#include <compare>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavoku/core/bytes.hpp"
#include "tavoku/core/identity.hpp"

namespace tavoku::p2p {

// A libp2p peer identifier: the multihash of the peer's encoded public key
// (inlined with the identity code for keys of at most 42 encoded bytes, as
// Ed25519 keys are). Compared and hashed by its bytes.
class PeerId {
 public:
  // The identifier of an Ed25519 public key.
  static PeerId from_public_key(const core::PublicKey& key);
  // From the binary multihash; nullopt unless it is an identity multihash of
  // a key or a sha2-256 multihash.
  static std::optional<PeerId> from_bytes(core::ByteView bytes);
  // From text: base58btc ("12D3KooW...", "Qm...") or a CIDv1 with the
  // libp2p-key codec in multibase base32 ("bafz...").
  static std::optional<PeerId> from_text(std::string_view text);

  const core::Bytes& bytes() const { return bytes_; }
  // The base58btc text form.
  std::string to_text() const;
  // The Ed25519 key inlined in the identifier, if it holds one.
  std::optional<core::PublicKey> ed25519_public_key() const;

  friend bool operator==(const PeerId&, const PeerId&) = default;
  friend auto operator<=>(const PeerId&, const PeerId&) = default;

 private:
  explicit PeerId(core::Bytes bytes) : bytes_(std::move(bytes)) {}
  core::Bytes bytes_;
};

}  // namespace tavoku::p2p

template <>
struct std::hash<tavoku::p2p::PeerId> {
  std::size_t operator()(const tavoku::p2p::PeerId& id) const noexcept;
};
