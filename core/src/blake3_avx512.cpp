// Sixteen compressions at once in 512-bit registers. Built with -mavx512f
// -mavx512vl and only called after the dispatcher has seen both on the CPU.

// GCC 12's AVX-512 header fills its "undefined" vectors from themselves,
// which -Wuninitialized reports wherever they get inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "blake3_lanes.hpp"

namespace tavoku::core::blake3::detail {
namespace {

struct Avx512Ops {
  using Vec = __m512i;
  static constexpr std::size_t kLanes = 16;

  [[gnu::always_inline]] static inline Vec add(Vec a, Vec b) { return _mm512_add_epi32(a, b); }
  [[gnu::always_inline]] static inline Vec xor_(Vec a, Vec b) { return _mm512_xor_si512(a, b); }
  [[gnu::always_inline]] static inline Vec splat(std::uint32_t x) {
    return _mm512_set1_epi32(static_cast<int>(x));
  }
  // AVX-512 rotates natively, whole bytes or not.
  [[gnu::always_inline]] static inline Vec rotr16(Vec x) { return _mm512_ror_epi32(x, 16); }
  [[gnu::always_inline]] static inline Vec rotr12(Vec x) { return _mm512_ror_epi32(x, 12); }
  [[gnu::always_inline]] static inline Vec rotr8(Vec x) { return _mm512_ror_epi32(x, 8); }
  [[gnu::always_inline]] static inline Vec rotr7(Vec x) { return _mm512_ror_epi32(x, 7); }

  [[gnu::always_inline]] static inline void counters(std::uint64_t counter, bool step, Vec& lo,
                                                     Vec& hi) {
    const Vec base = splat(static_cast<std::uint32_t>(counter));
    const Vec index = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    lo = add(base, step ? index : _mm512_setzero_si512());
    // A lane whose low word wrapped carries into the high word.
    const __mmask16 carry = _mm512_cmplt_epu32_mask(lo, base);
    const Vec high = splat(static_cast<std::uint32_t>(counter >> 32));
    hi = _mm512_mask_add_epi32(high, carry, high, splat(1));
  }

  // First two steps of a transpose of `rows` (2 or 4 groups of four rows):
  // afterwards u[4g + m], 128-bit lane l, holds word 4l + m of rows
  // 4g .. 4g + 3.
  [[gnu::always_inline]] static inline void interleave(const Vec* r, int groups, Vec* u) {
#pragma GCC unroll 16
    for (int g = 0; g < groups; ++g) {
      const Vec* q = r + 4 * g;
      const Vec t0 = _mm512_unpacklo_epi32(q[0], q[1]), t1 = _mm512_unpackhi_epi32(q[0], q[1]);
      const Vec t2 = _mm512_unpacklo_epi32(q[2], q[3]), t3 = _mm512_unpackhi_epi32(q[2], q[3]);
      u[4 * g] = _mm512_unpacklo_epi64(t0, t2);
      u[4 * g + 1] = _mm512_unpackhi_epi64(t0, t2);
      u[4 * g + 2] = _mm512_unpacklo_epi64(t1, t3);
      u[4 * g + 3] = _mm512_unpackhi_epi64(t1, t3);
    }
  }

  // 16x16 transpose of 32-bit words: r[j] word i becomes r[i] word j.
  [[gnu::always_inline]] static inline void transpose(Vec r[16]) {
    Vec u[16];
    interleave(r, 4, u);
// Gather lane l of the four groups: pairs of lanes first, then pick.
#pragma GCC unroll 16
    for (int m = 0; m < 4; ++m) {
      const Vec a = _mm512_shuffle_i32x4(u[m], u[4 + m], 0x44);  // g0.l0 g0.l1 g1.l0 g1.l1
      const Vec b = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0x44);
      const Vec c = _mm512_shuffle_i32x4(u[m], u[4 + m], 0xEE);  // g0.l2 g0.l3 g1.l2 g1.l3
      const Vec d = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0xEE);
      r[m] = _mm512_shuffle_i32x4(a, b, 0x88);
      r[4 + m] = _mm512_shuffle_i32x4(a, b, 0xDD);
      r[8 + m] = _mm512_shuffle_i32x4(c, d, 0x88);
      r[12 + m] = _mm512_shuffle_i32x4(c, d, 0xDD);
    }
  }

  [[gnu::always_inline]] static inline void load_message(const std::uint8_t* base,
                                                         std::size_t stride, Vec m[16]) {
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i)
      m[i] = _mm512_loadu_si512(base + i * stride);
    transpose(m);
  }

  [[gnu::always_inline]] static inline void store256(std::uint8_t* p, __m256i x) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), x);
  }

  // Eight rows of sixteen words: half a transpose, each lane's eight words
  // ending up as one 256-bit half.
  [[gnu::always_inline]] static inline void store_cvs(Vec h[8], std::uint8_t* out) {
    Vec u[8];
    interleave(h, 2, u);
#pragma GCC unroll 16
    for (int m = 0; m < 4; ++m) {
      // [g0.l0 g1.l0 g0.l1 g1.l1] is lane m then lane 4 + m; likewise 8 + m, 12 + m.
      const Vec low = _mm512_shuffle_i32x4(u[m], u[4 + m], 0x44);
      const Vec high = _mm512_shuffle_i32x4(u[m], u[4 + m], 0xEE);
      const Vec a = _mm512_shuffle_i32x4(low, low, 0xD8);
      const Vec b = _mm512_shuffle_i32x4(high, high, 0xD8);
      store256(out + 32 * m, _mm512_castsi512_si256(a));
      store256(out + 32 * (4 + m), _mm512_extracti64x4_epi64(a, 1));
      store256(out + 32 * (8 + m), _mm512_castsi512_si256(b));
      store256(out + 32 * (12 + m), _mm512_extracti64x4_epi64(b, 1));
    }
  }

  [[gnu::always_inline]] static inline void store_blocks(Vec w[16], std::uint8_t* out) {
    transpose(w);
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i)
      _mm512_storeu_si512(out + 64 * i, w[i]);
  }
};

using Avx512 = Lanes<Avx512Ops>;

}  // namespace

const Kernel kAvx512Kernel{"avx512", Avx512Ops::kLanes, Avx512::chunks, Avx512::parents,
                           Avx512::root_blocks};

}  // namespace tavoku::core::blake3::detail
