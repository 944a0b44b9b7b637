#pragma once

#include <optional>

#include "ed25519_field.hpp"
#include "tavoku/core/bytes.hpp"

// Points of the twisted Edwards curve -x^2 + y^2 = 1 + d x^2 y^2 over
// GF(2^255 - 19), in extended coordinates (X : Y : Z : T) with x = X/Z,
// y = Y/Z and x*y = T/Z. The addition law is complete, so identity, torsion
// and mixed-order points need no special cases.
namespace tavoku::core::ed25519 {

struct Point {
  FieldElement x, y, z, t;
};

Point identity_point();

// Decodes y from the low 255 bits (reduced mod p) and recovers x with the
// parity of bit 255; nullopt when no x exists. x = 0 with bit 255 set is
// accepted with x = 0. No order check.
std::optional<Point> decompress(const ByteArray<32>& bytes);

// Canonical encoding: y reduced mod p, bit 255 = parity of x.
ByteArray<32> compress(const Point& point);

Point negate(const Point& point);
Point double_point(const Point& a);

// [a]B + [b]P for scalars below 2^253 and B the standard base point.
// Variable time: only for public inputs.
Point double_scalar_multiply_base(const ByteArray<32>& a, const Point& p, const ByteArray<32>& b);

}  // namespace tavoku::core::ed25519
