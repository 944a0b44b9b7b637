/*
 * Loads and stores field elements as 32 bytes, tests them, and raises them to two fixed powers.
 * One residue can have several limb patterns, so the zero, sign and equality tests go through
 * field_to_bytes, which settles on the value below p. Both exponentiations start from power_chain
 * and differ only in the closing squarings and last factor.
 */
#include "ed25519_field.hpp"

namespace tavoku::core::ed25519 {
namespace {

FieldElement square_times(FieldElement a, int times) {
  for (int i = 0; i < times; ++i)
    a = square(a);
  return a;
}

// Shared prefix of the two exponentiations: returns a^(2^250 - 1) and a^11.
struct PowerChain {
  FieldElement a_2_250_minus_1;
  FieldElement a_11;
};

PowerChain power_chain(const FieldElement& a) {
  const FieldElement a2 = square(a);
  const FieldElement a9 = square_times(a2, 2) * a;
  const FieldElement a11 = a9 * a2;
  const FieldElement e5 = square(a11) * a9;  // a^(2^5 - 1)
  // Shifting the exponent 2^m - 1 left by n and adding 2^n - 1 gives 2^(m+n) - 1, so e40 squared
  // 10 times and multiplied by e10 is e50.
  const FieldElement e10 = square_times(e5, 5) * e5;
  const FieldElement e20 = square_times(e10, 10) * e10;
  const FieldElement e40 = square_times(e20, 20) * e20;
  const FieldElement e50 = square_times(e40, 10) * e10;
  const FieldElement e100 = square_times(e50, 50) * e50;
  const FieldElement e200 = square_times(e100, 100) * e100;
  const FieldElement e250 = square_times(e200, 50) * e50;
  return {e250, a11};
}

}  // namespace

FieldElement field_from_bytes(const ByteArray<32>& bytes) {
  auto load64 = [&](int offset) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
      v = (v << 8) | bytes[offset + i];
    return v;
  };
  const std::uint64_t w0 = load64(0), w1 = load64(8), w2 = load64(16), w3 = load64(24);
  // Limbs start at bits 0, 51, 102, 153 and 204, so limb 1 joins the top 13 bits of w0 to the low
  // 38 bits of w1. The last mask drops bit 255.
  return FieldElement{{w0 & kLimbMask, ((w0 >> 51) | (w1 << 13)) & kLimbMask,
                       ((w1 >> 38) | (w2 << 26)) & kLimbMask, ((w2 >> 25) | (w3 << 39)) & kLimbMask,
                       (w3 >> 12) & kLimbMask}};
}

ByteArray<32> field_to_bytes(const FieldElement& a) {
  // After one more carry pass the value is below 2p, so subtracting p at
  // most once canonicalises it: q = 1 exactly when value + 19 >= 2^255.
  std::array<std::uint64_t, 5> h = carry(a.limb).limb;
  std::uint64_t q = (h[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i)
    q = (h[i] + q) >> 51;
  h[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h[i + 1] += h[i] >> 51;
    h[i] &= kLimbMask;
  }
  h[4] &= kLimbMask;  // drops the 2^255 that q * p accounted for

  // The limbs must be below 2^51 here, or neighbouring fields would overlap in the OR.
  const std::uint64_t words[4] = {h[0] | (h[1] << 51), (h[1] >> 13) | (h[2] << 38),
                                  (h[2] >> 26) | (h[3] << 25), (h[3] >> 39) | (h[4] << 12)};
  ByteArray<32> out{};
  for (int w = 0; w < 4; ++w) {
    for (int i = 0; i < 8; ++i)
      out[8 * w + i] = static_cast<std::uint8_t>(words[w] >> (8 * i));
  }
  return out;
}

bool is_zero(const FieldElement& a) {
  const ByteArray<32> bytes = field_to_bytes(a);
  std::uint8_t any = 0;
  for (std::uint8_t b : bytes)
    any |= b;
  return any == 0;
}

bool is_negative(const FieldElement& a) {
  // p is odd, so parity read from an unreduced limb could be wrong.
  return (field_to_bytes(a)[0] & 1) != 0;
}

bool operator==(const FieldElement& a, const FieldElement& b) {
  // Subtracting equal elements leaves the limbs of p, not zeros; is_zero reduces that to 0.
  return is_zero(a - b);
}

FieldElement invert(const FieldElement& a) {
  const PowerChain c = power_chain(a);
  return square_times(c.a_2_250_minus_1, 5) * c.a_11;  // 2^255 - 32 + 11 = p - 2
}

FieldElement pow_p58(const FieldElement& a) {
  const PowerChain c = power_chain(a);
  return square_times(c.a_2_250_minus_1, 2) * a;  // 2^252 - 4 + 1 = (p - 5) / 8
}

}  // namespace tavoku::core::ed25519
