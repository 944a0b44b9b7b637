#pragma once

#include <array>
#include <cstdint>

#include "tavoku/core/bytes.hpp"

// Scalars modulo the group order L = 2^252 + 27742317777372353535851937790883648493,
// as 32 little-endian bytes.
namespace tavoku::core::ed25519 {

// True when the 32 little-endian bytes encode an integer below L.
bool is_canonical_scalar(ByteView bytes32);

// The 64-byte little-endian integer (a SHA-512 output) reduced mod L.
ByteArray<32> reduce_scalar_wide(const ByteArray<64>& wide);

// Width-w non-adjacent form of a scalar below 2^253: digits are zero or odd
// in (-2^(w-1), 2^(w-1)), any w consecutive digits hold at most one nonzero,
// and sum(digit[i] * 2^i) equals the scalar.
std::array<std::int8_t, 256> non_adjacent_form(const ByteArray<32>& scalar, int width);

}  // namespace tavoku::core::ed25519
