/*
 * Converts between bytes and base58 text by treating the input as one big number and changing its
 * base. Leading zero bytes have no weight in that number, so both directions count them separately
 * and carry them as leading '1' characters.
 */
#include "tavoku/p2p/multiformats/base58.hpp"

#include <array>

namespace tavoku::p2p::base58 {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Inverse of kAlphabet, built at compile time: '1' maps to 0, 'z' to 57, and characters outside
// the alphabet to -1.
constexpr std::array<std::int8_t, 128> make_index() {
  std::array<std::int8_t, 128> index{};
  index.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    index[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return index;
}
constexpr auto kIndex = make_index();

}  // namespace

std::string encode(core::ByteView bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0)
    ++zeros;
  // Base-256 to base-58 by repeated multiply-add on a little-endian digit
  // array; quadratic, which is fine for the few dozen bytes of an id.
  std::vector<std::uint8_t> digits;
  // A byte needs log 256 / log 58, about 1.37, digits, so 138/100 rounds up.
  digits.reserve(bytes.size() * 138 / 100 + 1);
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    // The bytes 01 00 (256) leave the digits 24, 4, least significant first, which read backwards
    // as "5R".
    unsigned carry = bytes[i];
    for (auto& digit : digits) {
      carry += static_cast<unsigned>(digit) << 8;
      digit = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it)
    out.push_back(kAlphabet[*it]);
  return out;
}

std::optional<core::Bytes> decode(std::string_view text) {
  // Bounds the quadratic loop below before any work is done.
  if (text.size() > kMaxDecodeLen) return std::nullopt;
  std::size_t ones = 0;
  while (ones < text.size() && text[ones] == '1')
    ++ones;
  std::vector<std::uint8_t> bytes;  // little-endian base 256
  for (std::size_t i = ones; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The range test must come first, because kIndex has only 128 entries.
    if (c >= 128 || kIndex[c] < 0) return std::nullopt;
    unsigned carry = static_cast<unsigned>(kIndex[c]);
    for (auto& byte : bytes) {
      carry += static_cast<unsigned>(byte) * 58;
      byte = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  core::Bytes out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

}  // namespace tavoku::p2p::base58
