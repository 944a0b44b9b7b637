#include "ed25519_point.hpp"

#include "ed25519_scalar.hpp"

namespace tavoku::core::ed25519 {
namespace {

// d = -121665 / 121666 and 2d, in limbs.
constexpr FieldElement kD{
    {0x34dca135978a3, 0x1a8283b156ebd, 0x5e7a26001c029, 0x739c663a03cbb, 0x52036cee2b6ff}};
constexpr FieldElement kTwoD{
    {0x69b9426b2f159, 0x35050762add7a, 0x3cf44c0038052, 0x6738cc7407977, 0x2406d9dc56dff}};

// 2^((p - 1) / 4), a square root of -1.
constexpr FieldElement kSqrtMinusOne{
    {0x61b274a0ea0b0, 0x0d5a5fc8f189d, 0x7ef5e9cbd0c60, 0x78595a6804c9e, 0x2b8324804fc1d}};

// The base point's encoding: y = 4/5, x even.
constexpr ByteArray<32> kBaseEncoding = {
    0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
    0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};

// A point prepared for repeated addition, so each use skips two additions, a
// doubling and the multiplication by 2d.
struct CachedPoint {
  FieldElement y_plus_x, y_minus_x, z2, t2d;
};

CachedPoint to_cached(const Point& p) {
  return {p.y + p.x, p.y - p.x, p.z + p.z, p.t * kTwoD};
}

// Unified addition in extended coordinates for a = -1 (Hisil-Wong-Carter-Dawson).
// `subtract` adds the negation of q, which swaps Y+X with Y-X and negates T.
Point add_cached(const Point& p, const CachedPoint& q, bool subtract) {
  const FieldElement a = (p.y - p.x) * (subtract ? q.y_plus_x : q.y_minus_x);
  const FieldElement b = (p.y + p.x) * (subtract ? q.y_minus_x : q.y_plus_x);
  const FieldElement c = p.t * q.t2d;
  const FieldElement d = p.z * q.z2;
  const FieldElement e = b - a;
  const FieldElement f = subtract ? d + c : d - c;
  const FieldElement g = subtract ? d - c : d + c;
  const FieldElement h = b + a;
  return {e * f, g * h, f * g, e * h};
}

constexpr int kBaseWindow = 8;
constexpr int kPointWindow = 5;

// Odd multiples P, 3P, 5P, ..., (2^(w-1) - 1)P, the entries a width-w
// non-adjacent form indexes by |digit| / 2.
template <std::size_t N>
std::array<CachedPoint, N> odd_multiples(const Point& p) {
  std::array<CachedPoint, N> table{};
  const CachedPoint twice = to_cached(double_point(p));
  Point current = p;
  table[0] = to_cached(current);
  for (std::size_t i = 1; i < N; ++i) {
    current = add_cached(current, twice, false);
    table[i] = to_cached(current);
  }
  return table;
}

constexpr std::size_t kBaseTableSize = std::size_t{1} << (kBaseWindow - 2);
constexpr std::size_t kPointTableSize = std::size_t{1} << (kPointWindow - 2);
using BaseTable = std::array<CachedPoint, kBaseTableSize>;

// Built once on first use; the function-local static makes that thread-safe.
const BaseTable& base_table() {
  static const BaseTable table = odd_multiples<kBaseTableSize>(*decompress(kBaseEncoding));
  return table;
}

void add_digit(Point& acc, int digit, const CachedPoint* table) {
  if (digit > 0) acc = add_cached(acc, table[digit / 2], false);
  if (digit < 0) acc = add_cached(acc, table[-digit / 2], true);
}

}  // namespace

Point identity_point() {
  return {kFieldZero, kFieldOne, kFieldOne, kFieldZero};
}

std::optional<Point> decompress(const ByteArray<32>& bytes) {
  const FieldElement y = field_from_bytes(bytes);
  const bool sign = (bytes[31] & 0x80) != 0;

  // x^2 = u / v. Candidate x = u v^3 (u v^7)^((p-5)/8); it is a root of u/v
  // or of -u/v, the latter fixed by multiplying by sqrt(-1). v is never
  // zero: -1/d is not a square.
  const FieldElement y2 = square(y);
  const FieldElement u = y2 - kFieldOne;
  const FieldElement v = kD * y2 + kFieldOne;
  const FieldElement v3 = square(v) * v;
  const FieldElement uv7 = u * square(v3) * v;
  FieldElement x = u * v3 * pow_p58(uv7);

  const FieldElement vx2 = v * square(x);
  if (!(vx2 == u)) {
    if (!(vx2 == -u)) return std::nullopt;
    x = x * kSqrtMinusOne;
  }
  // For x = 0 negation is a no-op, which is how a set sign bit is tolerated.
  if (is_negative(x) != sign) x = -x;
  return Point{x, y, kFieldOne, x * y};
}

ByteArray<32> compress(const Point& point) {
  const FieldElement z_inverse = invert(point.z);
  ByteArray<32> out = field_to_bytes(point.y * z_inverse);
  if (is_negative(point.x * z_inverse)) out[31] |= 0x80;
  return out;
}

Point negate(const Point& point) {
  return {-point.x, point.y, point.z, -point.t};
}

Point double_point(const Point& p) {
  // Doubling for a = -1 with every intermediate negated, which saves the
  // negations: X3 = E*F, Y3 = G*H, Z3 = F*G, T3 = E*H.
  const FieldElement a = square(p.x);
  const FieldElement b = square(p.y);
  const FieldElement c = square(p.z) + square(p.z);
  const FieldElement h = a + b;
  const FieldElement e = h - square(p.x + p.y);
  const FieldElement g = a - b;
  const FieldElement f = c + g;
  return {e * f, g * h, f * g, e * h};
}

Point double_scalar_multiply_base(const ByteArray<32>& a, const Point& p, const ByteArray<32>& b) {
  const auto a_digits = non_adjacent_form(a, kBaseWindow);
  const auto b_digits = non_adjacent_form(b, kPointWindow);
  const auto p_table = odd_multiples<kPointTableSize>(p);
  const BaseTable& base = base_table();

  int top = 255;
  while (top >= 0 && a_digits[top] == 0 && b_digits[top] == 0)
    --top;

  Point acc = identity_point();
  for (int i = top; i >= 0; --i) {
    acc = double_point(acc);
    add_digit(acc, a_digits[i], base.data());
    add_digit(acc, b_digits[i], p_table.data());
  }
  return acc;
}

}  // namespace tavoku::core::ed25519
