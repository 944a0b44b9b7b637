// Four compressions at once in 128-bit registers. Built with -msse4.1 and
// only called after the dispatcher has seen SSE4.1 on the CPU.

#include <immintrin.h>

#include "blake3_lanes.hpp"

namespace tavoku::core::blake3::detail {
namespace {

// Lane i of each vector belongs to compression i. Lanes relies on that: its G steps treat the
// lanes alike, and only the counters, loads and stores below tell them apart.
struct Sse41Ops {
  using Vec = __m128i;
  static constexpr std::size_t kLanes = 4;

  [[gnu::always_inline]] static inline Vec add(Vec a, Vec b) { return _mm_add_epi32(a, b); }
  [[gnu::always_inline]] static inline Vec xor_(Vec a, Vec b) { return _mm_xor_si128(a, b); }
  [[gnu::always_inline]] static inline Vec splat(std::uint32_t x) {
    return _mm_set1_epi32(static_cast<int>(x));
  }
  // Rotations by whole bytes are one byte shuffle instead of two shifts.
  [[gnu::always_inline]] static inline Vec rotr16(Vec x) {
    // Each index picks the source byte for its position, so 2, 3, 0, 1 swaps the halves of a word:
    // 0x11223344 lies in memory as 44 33 22 11 and becomes 22 11 44 33, which reads 0x33441122.
    return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  }
  [[gnu::always_inline]] static inline Vec rotr8(Vec x) {
    return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
  }
  [[gnu::always_inline]] static inline Vec rotr12(Vec x) {
    // The two shift counts add up to 32, so the parts never overlap and OR joins them.
    return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20));
  }
  [[gnu::always_inline]] static inline Vec rotr7(Vec x) {
    return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25));
  }

  [[gnu::always_inline]] static inline void counters(std::uint64_t counter, bool step, Vec& lo,
                                                     Vec& hi) {
    const Vec base = splat(static_cast<std::uint32_t>(counter));
    lo = add(base, step ? _mm_setr_epi32(0, 1, 2, 3) : _mm_setzero_si128());
    // A lane whose low word wrapped carries into the high word. SSE compares
    // only signed words, so flip the sign bits to compare unsigned.
    const Vec bias = splat(0x80000000u);
    // Lanes that wrapped become all ones, which is -1. A counter of 0xFFFFFFFE with step gives low
    // words FFFFFFFE, FFFFFFFF, 0, 1, so lanes 2 and 3 are marked. Without step, lo equals base
    // and none is.
    const Vec carry = _mm_cmpgt_epi32(xor_(base, bias), xor_(lo, bias));
    // Subtracting the mask's -1 adds one to just the marked lanes.
    hi = _mm_sub_epi32(splat(static_cast<std::uint32_t>(counter >> 32)), carry);
  }

  [[gnu::always_inline]] static inline void transpose(Vec& a, Vec& b, Vec& c, Vec& d) {
    const Vec ab_lo = _mm_unpacklo_epi32(a, b), ab_hi = _mm_unpackhi_epi32(a, b);
    const Vec cd_lo = _mm_unpacklo_epi32(c, d), cd_hi = _mm_unpackhi_epi32(c, d);
    // ab_lo is a0 b0 a1 b1 and cd_lo is c0 d0 c1 d1, so their low halves join to a0 b0 c0 d0, word
    // 0 of all four inputs.
    a = _mm_unpacklo_epi64(ab_lo, cd_lo);
    b = _mm_unpackhi_epi64(ab_lo, cd_lo);
    c = _mm_unpacklo_epi64(ab_hi, cd_hi);
    d = _mm_unpackhi_epi64(ab_hi, cd_hi);
  }

  [[gnu::always_inline]] static inline Vec load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const Vec*>(p));
  }
  [[gnu::always_inline]] static inline void store(std::uint8_t* p, Vec x) {
    _mm_storeu_si128(reinterpret_cast<Vec*>(p), x);
  }

  [[gnu::always_inline]] static inline void load_message(const std::uint8_t* base,
                                                         std::size_t stride, Vec m[16]) {
#pragma GCC unroll 16
    // Pass q reads bytes 16q to 16q + 15 of each lane's block, and the transpose turns those four
    // rows into message words 4q to 4q + 3.
    for (int q = 0; q < 4; ++q) {
      Vec* r = m + 4 * q;
#pragma GCC unroll 16
      for (int i = 0; i < 4; ++i)
        r[i] = load(base + i * stride + 16 * q);
      transpose(r[0], r[1], r[2], r[3]);
    }
  }

  // Overwrites h: afterwards h[i] holds lane i's words 0 to 3 and h[4 + i] its words 4 to 7.
  [[gnu::always_inline]] static inline void store_cvs(Vec h[8], std::uint8_t* out) {
    transpose(h[0], h[1], h[2], h[3]);
    transpose(h[4], h[5], h[6], h[7]);
#pragma GCC unroll 16
    for (int i = 0; i < 4; ++i) {
      store(out + 32 * i, h[i]);
      store(out + 32 * i + 16, h[4 + i]);
    }
  }

  [[gnu::always_inline]] static inline void store_blocks(Vec w[16], std::uint8_t* out) {
#pragma GCC unroll 16
    // After the transpose, r[i] holds words 4q to 4q + 3 of lane i. With q = 2 and i = 1 they go
    // to byte 64 + 32 = 96.
    for (int q = 0; q < 4; ++q) {
      Vec* r = w + 4 * q;
      transpose(r[0], r[1], r[2], r[3]);
#pragma GCC unroll 16
      for (int i = 0; i < 4; ++i)
        store(out + 64 * i + 16 * q, r[i]);
    }
  }
};

using Sse41 = Lanes<Sse41Ops>;

}  // namespace

// The extern declaration in the kernel header gives this const object external linkage; without it
// the name would stay local to this file.
const Kernel kSse41Kernel{"sse4.1", Sse41Ops::kLanes, Sse41::chunks, Sse41::parents,
                          Sse41::root_blocks};

}  // namespace tavoku::core::blake3::detail
