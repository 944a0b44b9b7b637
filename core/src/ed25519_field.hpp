#pragma once

#include <array>
#include <cstdint>

#include "tavoku/core/bytes.hpp"

// Arithmetic modulo p = 2^255 - 19 in radix 2^51 (five 64-bit limbs).
//
// Every FieldElement a function returns keeps its limbs below 2^51 + 2^14,
// the bound the multiplication below relies on to keep its 128-bit column
// sums and the 19 * carry fold from overflowing. Values are only reduced
// fully (below p) by field_to_bytes.
namespace tavoku::core::ed25519 {

__extension__ using Uint128 = unsigned __int128;

struct FieldElement {
  std::array<std::uint64_t, 5> limb{};
};

inline constexpr std::uint64_t kLimbMask = (std::uint64_t{1} << 51) - 1;

inline constexpr FieldElement kFieldZero{{0, 0, 0, 0, 0}};
inline constexpr FieldElement kFieldOne{{1, 0, 0, 0, 0}};

// Propagates carries once. Callers pass limbs below 2^55 (a sum or a
// difference of two elements), which keeps the folded 19 * carry below 2^14.
inline FieldElement carry(std::array<std::uint64_t, 5> h) {
  h[1] += h[0] >> 51;
  h[0] &= kLimbMask;
  h[2] += h[1] >> 51;
  h[1] &= kLimbMask;
  h[3] += h[2] >> 51;
  h[2] &= kLimbMask;
  h[4] += h[3] >> 51;
  h[3] &= kLimbMask;
  h[0] += 19 * (h[4] >> 51);
  h[4] &= kLimbMask;
  return FieldElement{h};
}

inline FieldElement operator+(const FieldElement& a, const FieldElement& b) {
  return carry({a.limb[0] + b.limb[0], a.limb[1] + b.limb[1], a.limb[2] + b.limb[2],
                a.limb[3] + b.limb[3], a.limb[4] + b.limb[4]});
}

// Adds 4p first so no limb goes negative: each limb of 4p exceeds 2^52.
inline FieldElement operator-(const FieldElement& a, const FieldElement& b) {
  constexpr std::uint64_t kFourP0 = 4 * ((std::uint64_t{1} << 51) - 19);
  constexpr std::uint64_t kFourP = 4 * kLimbMask;
  return carry({a.limb[0] + kFourP0 - b.limb[0], a.limb[1] + kFourP - b.limb[1],
                a.limb[2] + kFourP - b.limb[2], a.limb[3] + kFourP - b.limb[3],
                a.limb[4] + kFourP - b.limb[4]});
}

inline FieldElement operator-(const FieldElement& a) {
  return kFieldZero - a;
}

// Column sums stay below 77 * 2^102 < 2^109, so each carry is below 2^58 and
// 19 times the top carry still fits in 64 bits.
inline FieldElement reduce_columns(Uint128 r0, Uint128 r1, Uint128 r2, Uint128 r3, Uint128 r4) {
  std::array<std::uint64_t, 5> h{};
  r1 += r0 >> 51;
  h[0] = static_cast<std::uint64_t>(r0) & kLimbMask;
  r2 += r1 >> 51;
  h[1] = static_cast<std::uint64_t>(r1) & kLimbMask;
  r3 += r2 >> 51;
  h[2] = static_cast<std::uint64_t>(r2) & kLimbMask;
  r4 += r3 >> 51;
  h[3] = static_cast<std::uint64_t>(r3) & kLimbMask;
  h[4] = static_cast<std::uint64_t>(r4) & kLimbMask;
  h[0] += 19 * static_cast<std::uint64_t>(r4 >> 51);
  h[1] += h[0] >> 51;
  h[0] &= kLimbMask;
  return FieldElement{h};
}

inline FieldElement operator*(const FieldElement& a, const FieldElement& b) {
  const auto& x = a.limb;
  const auto& y = b.limb;
  // 2^255 = 19 (mod p): columns past the top wrap around times 19.
  const std::uint64_t y1_19 = 19 * y[1], y2_19 = 19 * y[2], y3_19 = 19 * y[3], y4_19 = 19 * y[4];
  auto m = [](std::uint64_t u, std::uint64_t v) { return static_cast<Uint128>(u) * v; };
  return reduce_columns(
      m(x[0], y[0]) + m(x[1], y4_19) + m(x[2], y3_19) + m(x[3], y2_19) + m(x[4], y1_19),
      m(x[0], y[1]) + m(x[1], y[0]) + m(x[2], y4_19) + m(x[3], y3_19) + m(x[4], y2_19),
      m(x[0], y[2]) + m(x[1], y[1]) + m(x[2], y[0]) + m(x[3], y4_19) + m(x[4], y3_19),
      m(x[0], y[3]) + m(x[1], y[2]) + m(x[2], y[1]) + m(x[3], y[0]) + m(x[4], y4_19),
      m(x[0], y[4]) + m(x[1], y[3]) + m(x[2], y[2]) + m(x[3], y[1]) + m(x[4], y[0]));
}

inline FieldElement square(const FieldElement& a) {
  const auto& x = a.limb;
  const std::uint64_t x0_2 = 2 * x[0], x1_2 = 2 * x[1], x2_2 = 2 * x[2], x3_2 = 2 * x[3];
  const std::uint64_t x3_19 = 19 * x[3], x4_19 = 19 * x[4];
  auto m = [](std::uint64_t u, std::uint64_t v) { return static_cast<Uint128>(u) * v; };
  return reduce_columns(m(x[0], x[0]) + m(x1_2, x4_19) + m(x2_2, x3_19),
                        m(x0_2, x[1]) + m(x2_2, x4_19) + m(x[3], x3_19),
                        m(x0_2, x[2]) + m(x[1], x[1]) + m(x3_2, x4_19),
                        m(x0_2, x[3]) + m(x1_2, x[2]) + m(x[4], x4_19),
                        m(x0_2, x[4]) + m(x1_2, x[3]) + m(x[2], x[2]));
}

// Reads 255 bits little-endian, ignoring bit 255; values in [p, 2^255) are
// kept as they are and behave as their residue.
FieldElement field_from_bytes(const ByteArray<32>& bytes);

// The unique representative below p, little-endian; bit 255 is clear.
ByteArray<32> field_to_bytes(const FieldElement& a);

bool is_zero(const FieldElement& a);

// The "sign" of a field element: the lowest bit of its canonical value.
bool is_negative(const FieldElement& a);

bool operator==(const FieldElement& a, const FieldElement& b);

// a^(p-2), i.e. 1/a for a != 0 (and 0 for a = 0).
FieldElement invert(const FieldElement& a);

// a^((p-5)/8), the core of the square-root computation.
FieldElement pow_p58(const FieldElement& a);

}  // namespace tavoku::core::ed25519
