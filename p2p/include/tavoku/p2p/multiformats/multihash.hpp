#pragma once

#include <cstdint>
#include <optional>

#include "tavoku/core/bytes.hpp"

// Self-describing hashes: varint code, varint digest length, digest. Peer
// ids use two codes only.
namespace tavoku::p2p::multihash {

inline constexpr std::uint64_t kIdentity = 0x00;
inline constexpr std::uint64_t kSha2_256 = 0x12;
// Identity digests longer than this are refused: libp2p inlines keys of at
// most 42 encoded bytes and hashes longer ones.
inline constexpr std::size_t kMaxIdentityLen = 128;

struct Multihash {
  std::uint64_t code = kIdentity;
  core::Bytes digest;
};

// Identity multihash of data (no hashing).
core::Bytes identity(core::ByteView data);
// SHA-256 multihash of data.
core::Bytes sha2_256(core::ByteView data);

// Parses a whole input as one multihash of a known code (identity, or
// sha2-256 with a 32-byte digest); nullopt otherwise, including trailing
// bytes.
std::optional<Multihash> decode(core::ByteView input);

}  // namespace tavoku::p2p::multihash
