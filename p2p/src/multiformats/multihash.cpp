/*
 * Builds and reads self-describing digests laid out as a varint code, a varint length and then
 * that many bytes. The two builders write this layout, with `identity` storing the input itself in
 * place of a hash. `decode` accepts just these two codes, each with its own length rule, and
 * copies the digest out.
 */
#include "tavoku/p2p/multiformats/multihash.hpp"

#include <sodium.h>

#include "tavoku/core/random.hpp"
#include "tavoku/p2p/multiformats/varint.hpp"

namespace tavoku::p2p::multihash {

core::Bytes identity(core::ByteView data) {
  core::Bytes out;
  varint::append(out, kIdentity);
  varint::append(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

core::Bytes sha2_256(core::ByteView data) {
  core::ensure_sodium();
  core::Bytes out;
  varint::append(out, kSha2_256);
  varint::append(out, crypto_hash_sha256_BYTES);
  const std::size_t at = out.size();
  out.resize(at + crypto_hash_sha256_BYTES);
  crypto_hash_sha256(out.data() + at, data.data(), data.size());
  return out;
}

std::optional<Multihash> decode(core::ByteView input) {
  const auto code = varint::decode(input);
  if (code.status != varint::Status::Ok) return std::nullopt;
  const auto length = varint::decode(input.subspan(code.length));
  if (length.status != varint::Status::Ok) return std::nullopt;
  const std::size_t header = code.length + length.length;
  // Both varints were read from `input`, so `header` cannot exceed its size and the subtraction
  // cannot wrap. Missing and trailing bytes are both refused.
  if (input.size() - header != length.value) return std::nullopt;
  if (code.value == kIdentity) {
    if (length.value > kMaxIdentityLen) return std::nullopt;
  } else if (code.value == kSha2_256) {
    if (length.value != crypto_hash_sha256_BYTES) return std::nullopt;
  } else {
    return std::nullopt;
  }
  Multihash out;
  out.code = code.value;
  out.digest.assign(input.begin() + static_cast<std::ptrdiff_t>(header), input.end());
  return out;
}

}  // namespace tavoku::p2p::multihash
