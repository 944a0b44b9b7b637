#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "tavoku/core/bytes.hpp"

// BLAKE3: hashing, keyed hashing (MAC / PRF) and key derivation, with output
// of any length. Long inputs are hashed several chunks at a time with the
// widest SIMD instructions the CPU offers, on the calling thread.
namespace tavoku::core::blake3 {

inline constexpr std::size_t kOutLen = 32, kKeyLen = 32, kBlockLen = 64, kChunkLen = 1024;

// Incremental hasher. Wipes its state (key words, chaining values, buffered
// input) on destruction and reset. Copies are independent hashers that
// continue from the same point.
class Hasher {
 public:
  // Plain hash mode.
  Hasher();
  // keyed_hash mode with a 32-byte secret key.
  static Hasher keyed(const ByteArray<kKeyLen>& key);
  // derive_key mode: `context` should be a hard-coded, globally unique,
  // application-specific string; feed the key material with update().
  static Hasher derive_key(std::string_view context);

  Hasher(const Hasher&) = default;
  Hasher& operator=(const Hasher&) = default;
  ~Hasher();

  // Appends input; any split of the input gives the same result.
  Hasher& update(ByteView data);

  // Fills `out` with the first out.size() bytes of the output for the input
  // so far (any length; shorter outputs are prefixes of longer ones). The
  // hasher is unchanged and can keep taking input.
  void finalize(std::span<std::uint8_t> out) const;
  ByteArray<kOutLen> finalize() const;

  // Like finalize(out), but the output stream starting at byte `offset`.
  void finalize_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

  // Back to an empty input, same mode and key.
  void reset();

 private:
  // Deepest possible chaining value stack: 2^64 bytes are 2^54 chunks.
  static constexpr std::size_t kMaxDepth = 54;

  Hasher(const std::uint32_t key[8], std::uint8_t flags);
  std::size_t chunk_len() const { return std::size_t{blocks_compressed_} * kBlockLen + block_len_; }
  void chunk_update(const std::uint8_t* data, std::size_t len);
  void push_chunk();
  void push_subtree(const std::uint8_t* cv, std::uint64_t chunks);
  void wipe_progress();

  std::array<std::uint32_t, 8> key_{};
  std::uint8_t flags_ = 0;  // the mode's flags, set on every compression
  // The chunk being filled.
  std::array<std::uint32_t, 8> chunk_cv_{};
  std::array<std::uint8_t, kBlockLen> block_{};
  std::uint64_t chunk_counter_ = 0;
  std::uint8_t block_len_ = 0;
  std::uint8_t blocks_compressed_ = 0;
  // Chaining values of the completed subtrees left of the current chunk,
  // largest first, 32 bytes each. Only the first stack_len_ entries are ever
  // read or left holding data, so the rest is not initialised (saves
  // clearing 1.7 KiB per hash of a short message).
  std::uint8_t stack_len_ = 0;
  std::array<std::uint8_t, kMaxDepth * kOutLen> stack_;
};

// One-shot forms of the three modes, 32-byte output.
ByteArray<kOutLen> hash(ByteView data);
ByteArray<kOutLen> keyed_hash(const ByteArray<kKeyLen>& key, ByteView data);
ByteArray<kOutLen> derive_key(std::string_view context, ByteView key_material);
// Derives out.size() bytes of key.
void derive_key(std::string_view context, ByteView key_material, std::span<std::uint8_t> out);

}  // namespace tavoku::core::blake3
