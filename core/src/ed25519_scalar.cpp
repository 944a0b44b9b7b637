#include "ed25519_scalar.hpp"

#include "ed25519_field.hpp"

namespace tavoku::core::ed25519 {
namespace {

using Word = std::uint64_t;

// L in 64-bit words, least significant first.
constexpr std::array<Word, 4> kOrder = {0x5812631a5cf5d3ed, 0x14def9dea2f79cd6, 0,
                                        0x1000000000000000};

// floor(2^512 / L), the Barrett constant for inputs below 2^512.
constexpr std::array<Word, 5> kBarrett = {0xed9ce5a30a2c131b, 0x2106215d086329a7,
                                          0xffffffffffffffeb, 0xffffffffffffffff, 0xf};

Word load_word(ByteView bytes, std::size_t word) {
  Word v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | bytes[8 * word + static_cast<std::size_t>(i)];
  return v;
}

// a >= L, for a five-word value.
bool at_least_order(const std::array<Word, 5>& a) {
  if (a[4] != 0) return true;
  for (int i = 3; i >= 0; --i) {
    if (a[i] != kOrder[i]) return a[i] > kOrder[i];
  }
  return true;
}

// a -= b modulo 2^320 (b given in its low words).
template <std::size_t N>
void subtract_in_place(std::array<Word, 5>& a, const std::array<Word, N>& b) {
  Word borrow = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    const Word bi = i < N ? b[i] : 0;
    const Uint128 diff = static_cast<Uint128>(a[i]) - bi - borrow;
    a[i] = static_cast<Word>(diff);
    borrow = static_cast<Word>(diff >> 64) & 1;
  }
}

}  // namespace

bool is_canonical_scalar(ByteView bytes32) {
  for (int i = 3; i >= 0; --i) {
    const Word w = load_word(bytes32, static_cast<std::size_t>(i));
    if (w != kOrder[i]) return w < kOrder[i];
  }
  return false;  // equal to L
}

ByteArray<32> reduce_scalar_wide(const ByteArray<64>& wide) {
  std::array<Word, 8> x{};
  for (std::size_t i = 0; i < 8; ++i)
    x[i] = load_word(wide, i);

  // Barrett with base 2^64 and L of four words: q = floor(floor(x / 2^192) *
  // mu / 2^320) undershoots floor(x / L) by at most 2, so x - q * L, taken
  // modulo 2^320, lands in [0, 3L) and needs at most two subtractions.
  std::array<Word, 10> product{};
  for (std::size_t i = 0; i < 5; ++i) {
    Word carry_word = 0;
    for (std::size_t j = 0; j < 5; ++j) {
      const Uint128 t = static_cast<Uint128>(x[3 + i]) * kBarrett[j] + product[i + j] + carry_word;
      product[i + j] = static_cast<Word>(t);
      carry_word = static_cast<Word>(t >> 64);
    }
    product[i + 5] = carry_word;
  }
  const std::array<Word, 5> q = {product[5], product[6], product[7], product[8], product[9]};

  std::array<Word, 5> q_times_order{};  // low five words only
  for (std::size_t i = 0; i < 5; ++i) {
    Word carry_word = 0;
    for (std::size_t j = 0; i + j < 5 && j < 4; ++j) {
      const Uint128 t = static_cast<Uint128>(q[i]) * kOrder[j] + q_times_order[i + j] + carry_word;
      q_times_order[i + j] = static_cast<Word>(t);
      carry_word = static_cast<Word>(t >> 64);
    }
    if (i + 4 < 5) q_times_order[i + 4] += carry_word;
  }

  std::array<Word, 5> r = {x[0], x[1], x[2], x[3], x[4]};
  subtract_in_place(r, q_times_order);
  while (at_least_order(r))
    subtract_in_place(r, kOrder);

  ByteArray<32> out{};
  for (std::size_t w = 0; w < 4; ++w) {
    for (std::size_t i = 0; i < 8; ++i)
      out[8 * w + i] = static_cast<std::uint8_t>(r[w] >> (8 * i));
  }
  return out;
}

std::array<std::int8_t, 256> non_adjacent_form(const ByteArray<32>& scalar, int width) {
  // One spare word: adding back a negative digit may carry past bit 255.
  std::array<Word, 5> k{};
  for (std::size_t i = 0; i < 4; ++i)
    k[i] = load_word(scalar, i);

  std::array<std::int8_t, 256> digits{};
  const Word window = Word{1} << width;
  for (std::size_t pos = 0; pos < digits.size(); ++pos) {
    if (k[0] & 1) {
      Word low = k[0] & (window - 1);
      if (low >= window / 2) {
        // Digit low - 2^w < 0: clearing the window means adding 2^w - low.
        digits[pos] = static_cast<std::int8_t>(static_cast<int>(low) - static_cast<int>(window));
        Word add = window - low;
        for (std::size_t i = 0; i < 5 && add != 0; ++i) {
          k[i] += add;
          add = k[i] < add ? 1 : 0;
        }
      } else {
        digits[pos] = static_cast<std::int8_t>(low);
        k[0] -= low;
      }
    }
    for (std::size_t i = 0; i < 4; ++i)
      k[i] = (k[i] >> 1) | (k[i + 1] << 63);
    k[4] >>= 1;
  }
  return digits;
}

}  // namespace tavoku::core::ed25519
