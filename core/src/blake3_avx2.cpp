// Eight compressions at once in 256-bit registers. Built with -mavx2 and
// only called after the dispatcher has seen AVX2 on the CPU.

#include <immintrin.h>

#include "blake3_lanes.hpp"

namespace tavoku::core::blake3::detail {
namespace {

struct Avx2Ops {
  using Vec = __m256i;
  static constexpr std::size_t kLanes = 8;

  [[gnu::always_inline]] static inline Vec add(Vec a, Vec b) { return _mm256_add_epi32(a, b); }
  [[gnu::always_inline]] static inline Vec xor_(Vec a, Vec b) { return _mm256_xor_si256(a, b); }
  [[gnu::always_inline]] static inline Vec splat(std::uint32_t x) {
    return _mm256_set1_epi32(static_cast<int>(x));
  }
  // Rotations by whole bytes are one byte shuffle instead of two shifts.
  [[gnu::always_inline]] static inline Vec rotr16(Vec x) {
    return _mm256_shuffle_epi8(
        x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7,
                            4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  }
  [[gnu::always_inline]] static inline Vec rotr8(Vec x) {
    return _mm256_shuffle_epi8(
        x, _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0, 5, 6,
                            7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
  }
  [[gnu::always_inline]] static inline Vec rotr12(Vec x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
  }
  [[gnu::always_inline]] static inline Vec rotr7(Vec x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
  }

  [[gnu::always_inline]] static inline void counters(std::uint64_t counter, bool step, Vec& lo,
                                                     Vec& hi) {
    const Vec base = splat(static_cast<std::uint32_t>(counter));
    lo = add(base, step ? _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7) : _mm256_setzero_si256());
    // A lane whose low word wrapped carries into the high word. AVX2 compares
    // only signed words, so flip the sign bits to compare unsigned.
    const Vec bias = splat(0x80000000u);
    const Vec carry = _mm256_cmpgt_epi32(xor_(base, bias), xor_(lo, bias));
    hi = _mm256_sub_epi32(splat(static_cast<std::uint32_t>(counter >> 32)), carry);
  }

  // 8x8 transpose of 32-bit words: r[j] word i becomes r[i] word j.
  [[gnu::always_inline]] static inline void transpose(Vec r[8]) {
    Vec t[8], u[8];
#pragma GCC unroll 16
    for (int k = 0; k < 4; ++k) {
      t[2 * k] = _mm256_unpacklo_epi32(r[2 * k], r[2 * k + 1]);
      t[2 * k + 1] = _mm256_unpackhi_epi32(r[2 * k], r[2 * k + 1]);
    }
// u[4g + m], 128-bit half l: word 4l + m of rows 4g .. 4g + 3.
#pragma GCC unroll 16
    for (int g = 0; g < 2; ++g) {
      u[4 * g] = _mm256_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
      u[4 * g + 1] = _mm256_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
      u[4 * g + 2] = _mm256_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
      u[4 * g + 3] = _mm256_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
    }
#pragma GCC unroll 16
    for (int m = 0; m < 4; ++m) {
      r[m] = _mm256_permute2x128_si256(u[m], u[4 + m], 0x20);
      r[4 + m] = _mm256_permute2x128_si256(u[m], u[4 + m], 0x31);
    }
  }

  [[gnu::always_inline]] static inline Vec load(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const Vec*>(p));
  }
  [[gnu::always_inline]] static inline void store(std::uint8_t* p, Vec x) {
    _mm256_storeu_si256(reinterpret_cast<Vec*>(p), x);
  }

  [[gnu::always_inline]] static inline void load_message(const std::uint8_t* base,
                                                         std::size_t stride, Vec m[16]) {
#pragma GCC unroll 16
    for (int half = 0; half < 2; ++half) {
      Vec* r = m + 8 * half;
#pragma GCC unroll 16
      for (int i = 0; i < 8; ++i)
        r[i] = load(base + i * stride + 32 * half);
      transpose(r);
    }
  }

  [[gnu::always_inline]] static inline void store_cvs(Vec h[8], std::uint8_t* out) {
    transpose(h);
#pragma GCC unroll 16
    for (int i = 0; i < 8; ++i)
      store(out + 32 * i, h[i]);
  }

  [[gnu::always_inline]] static inline void store_blocks(Vec w[16], std::uint8_t* out) {
    transpose(w);
    transpose(w + 8);
#pragma GCC unroll 16
    for (int i = 0; i < 8; ++i) {
      store(out + 64 * i, w[i]);
      store(out + 64 * i + 32, w[8 + i]);
    }
  }
};

using Avx2 = Lanes<Avx2Ops>;

}  // namespace

const Kernel kAvx2Kernel{"avx2", Avx2Ops::kLanes, Avx2::chunks, Avx2::parents, Avx2::root_blocks};

}  // namespace tavoku::core::blake3::detail
