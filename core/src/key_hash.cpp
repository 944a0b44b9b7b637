/*
 * Hashes 32-byte keys with SipHash under a random key drawn once per process, so hash values
 * differ between runs and must not be stored.
 */
#include "tavoku/core/key_hash.hpp"

#include <sodium.h>

#include <cstring>

#include "tavoku/core/random.hpp"

namespace tavoku::core {

std::size_t KeyHash::operator()(const ByteArray<32>& key) const noexcept {
  static const auto kKey = [] {
    ensure_sodium();
    return random_array<crypto_shorthash_KEYBYTES>();
  }();
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, key.data(), key.size(), kKey.data());
  std::size_t h;
  // Copying avoids an unaligned read of the byte buffer.
  std::memcpy(&h, out, sizeof h);
  return h;
}

}  // namespace tavoku::core
