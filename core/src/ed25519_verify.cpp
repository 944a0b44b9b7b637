#include <sodium.h>

#include <algorithm>

#include "ed25519_point.hpp"
#include "ed25519_scalar.hpp"
#include "tavoku/core/ed25519.hpp"

namespace tavoku::core::ed25519 {

bool is_valid_public_key(const ByteArray<32>& public_key) {
  return decompress(public_key).has_value();
}

bool verify(const ByteArray<32>& public_key, ByteView message, ByteView signature) {
  if (signature.size() != 64) return false;
  const ByteView r_bytes = signature.first(32);
  const ByteView s_bytes = signature.subspan(32);
  if (!is_canonical_scalar(s_bytes)) return false;
  const std::optional<Point> a = decompress(public_key);
  if (!a) return false;

  // The key enters the hash exactly as received, even when its y is not
  // reduced: that is what the signer hashed.
  ByteArray<64> digest{};
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, r_bytes.data(), r_bytes.size());
  crypto_hash_sha512_update(&state, public_key.data(), public_key.size());
  crypto_hash_sha512_update(&state, message.data(), message.size());
  crypto_hash_sha512_final(&state, digest.data());
  const ByteArray<32> k = reduce_scalar_wide(digest);

  ByteArray<32> s{};
  std::copy(s_bytes.begin(), s_bytes.end(), s.begin());

  // Comparing encodings instead of decompressing R means a non-canonical R
  // can never match, and R itself needs no validation.
  const ByteArray<32> expected_r = compress(double_scalar_multiply_base(s, negate(*a), k));
  return std::equal(expected_r.begin(), expected_r.end(), r_bytes.begin());
}

}  // namespace tavoku::core::ed25519
