#pragma once

// The word-sliced compression shared by the SIMD kernels: vector register k
// holds state word k of `kLanes` independent compressions, one per lane, so a
// G step works on every lane at once and no diagonal shuffling is needed.
//
// Included only by kernel files, each with its own `Ops` (vector type and
// instruction choices). Everything here sits in an unnamed namespace, so each
// kernel file gets a private copy built for its instruction set; nothing is
// shared across files through the linker.
//
// Ops provides:
//   Vec, kLanes, add, xor_, splat, rotr16/12/8/7
//   counters(counter, step, lo, hi)   lane i: counter + i * step, split in words
//   load_message(base, stride, m)     m[j] lane i = word j of block at base + i * stride
//   store_cvs(h, out)                 lane i's h[0..7] to out + 32 * i
//   store_blocks(w, out)              lane i's w[0..15] to out + 64 * i

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "blake3_kernel.hpp"

namespace tavoku::core::blake3::detail {
namespace {

template <class Ops>
struct Lanes {
  using Vec = typename Ops::Vec;

  [[gnu::always_inline]] static inline void g(Vec v[16], int a, int b, int c, int d, Vec x, Vec y) {
    v[a] = Ops::add(Ops::add(v[a], v[b]), x);
    v[d] = Ops::rotr16(Ops::xor_(v[d], v[a]));
    v[c] = Ops::add(v[c], v[d]);
    v[b] = Ops::rotr12(Ops::xor_(v[b], v[c]));
    v[a] = Ops::add(Ops::add(v[a], v[b]), y);
    v[d] = Ops::rotr8(Ops::xor_(v[d], v[a]));
    v[c] = Ops::add(v[c], v[d]);
    v[b] = Ops::rotr7(Ops::xor_(v[b], v[c]));
  }

  template <int R>
  [[gnu::always_inline]] static inline void round(Vec v[16], const Vec m[16]) {
    constexpr const std::uint8_t* s = kSchedule[R];
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }

  // State v[0..7] = chaining values, v[12..15] = counter, length, flags.
  [[gnu::always_inline]] static inline void permute(Vec v[16], const Vec m[16]) {
    v[8] = Ops::splat(kIv[0]);
    v[9] = Ops::splat(kIv[1]);
    v[10] = Ops::splat(kIv[2]);
    v[11] = Ops::splat(kIv[3]);
    round<0>(v, m);
    round<1>(v, m);
    round<2>(v, m);
    round<3>(v, m);
    round<4>(v, m);
    round<5>(v, m);
    round<6>(v, m);
  }

  // Lane i compresses `blocks` consecutive blocks at input + i * stride as
  // one chain starting from `key`; `first` / `last` flags mark its ends.
  [[gnu::always_inline]] static inline void chains(const std::uint8_t* input, std::size_t stride,
                                                   std::size_t blocks, const std::uint32_t key[8],
                                                   std::uint64_t counter, bool step,
                                                   std::uint8_t flags, std::uint8_t first,
                                                   std::uint8_t last, std::uint8_t* out) {
    Vec h[8];
#pragma GCC unroll 16
    for (int i = 0; i < 8; ++i)
      h[i] = Ops::splat(key[i]);
    Vec lo, hi;
    Ops::counters(counter, step, lo, hi);
    const Vec block_len = Ops::splat(64);
    for (std::size_t b = 0; b < blocks; ++b) {
      Vec m[16];
      Ops::load_message(input + b * 64, stride, m);
      // Many lanes reading far apart outrun the hardware prefetcher on
      // inputs that are not in cache (large files); asking two blocks ahead
      // measured best.
      if (b + 2 < blocks) {
#pragma GCC unroll 16
        for (std::size_t i = 0; i < Ops::kLanes; ++i) {
          __builtin_prefetch(input + i * stride + (b + 2) * 64);
        }
      }
      const std::uint32_t block_flags =
          flags | (b == 0 ? first : 0u) | (b + 1 == blocks ? last : 0u);
      Vec v[16];
#pragma GCC unroll 16
      for (int i = 0; i < 8; ++i)
        v[i] = h[i];
      v[12] = lo;
      v[13] = hi;
      v[14] = block_len;
      v[15] = Ops::splat(block_flags);
      permute(v, m);
#pragma GCC unroll 16
      for (int i = 0; i < 8; ++i)
        h[i] = Ops::xor_(v[i], v[i + 8]);
    }
    Ops::store_cvs(h, out);
  }

  static void chunks(const std::uint8_t* input, const std::uint32_t key[8], std::uint64_t counter,
                     std::uint8_t flags, std::uint8_t* out) {
    chains(input, 1024, 16, key, counter, true, flags, kChunkStart, kChunkEnd, out);
  }

  static void parents(const std::uint8_t* input, const std::uint32_t key[8], std::uint8_t flags,
                      std::uint8_t* out) {
    chains(input, 64, 1, key, 0, false, static_cast<std::uint8_t>(flags | kParent), 0, 0, out);
  }

  static void root_blocks(const std::uint32_t cv[8], const std::uint8_t block[64],
                          std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                          std::uint8_t* out) {
    Vec m[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      std::uint32_t word;  // the kernels only build for little-endian x86
      std::memcpy(&word, block + 4 * i, 4);
      m[i] = Ops::splat(word);
    }
    Vec v[16];
#pragma GCC unroll 16
    for (int i = 0; i < 8; ++i)
      v[i] = Ops::splat(cv[i]);
    Ops::counters(counter, true, v[12], v[13]);
    v[14] = Ops::splat(block_len);
    v[15] = Ops::splat(flags);
    permute(v, m);
#pragma GCC unroll 16
    for (int i = 0; i < 8; ++i) {
      v[i] = Ops::xor_(v[i], v[i + 8]);
      v[i + 8] = Ops::xor_(v[i + 8], Ops::splat(cv[i]));
    }
    Ops::store_blocks(v, out);
  }
};

}  // namespace
}  // namespace tavoku::core::blake3::detail
