#pragma once

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "tavoku/core/bytes.hpp"

namespace tavoku::core {

// Fixed-size secret bytes (seeds, ephemeral secrets, session and derived
// keys, shared secrets). Overwritten with zeros when destroyed or replaced,
// and never copied implicitly: copy() makes the rare deliberate copy visible.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() : bytes_{} {}
  explicit SecretBytes(ByteView source) : bytes_{} {
    std::copy_n(source.begin(), std::min(N, source.size()), bytes_.begin());
  }
  ~SecretBytes() { wipe(); }

  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }

  SecretBytes copy() const { return SecretBytes(ByteView(bytes_)); }

  static constexpr std::size_t size() { return N; }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::span<std::uint8_t, N> span() { return bytes_; }
  std::span<const std::uint8_t, N> view() const { return bytes_; }

  bool is_zero() const { return sodium_is_zero(bytes_.data(), N) == 1; }
  void wipe() { sodium_memzero(bytes_.data(), N); }

  // Constant-time comparison.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
    return sodium_memcmp(a.bytes_.data(), b.bytes_.data(), N) == 0;
  }

 private:
  std::array<std::uint8_t, N> bytes_;
};

// Variable-length secret bytes, such as a decrypted plaintext that holds a
// seed. Wiped like SecretBytes, including when it grows.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::size_t size) : bytes_(size) {}
  ~SecretBuffer() { wipe(); }

  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  SecretBuffer(SecretBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBuffer& operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }

  std::size_t size() const { return bytes_.size(); }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  ByteView view() const { return bytes_; }
  // Shrinks without reallocating, wiping the bytes that are dropped.
  void shrink(std::size_t size) {
    if (size < bytes_.size()) {
      sodium_memzero(bytes_.data() + size, bytes_.size() - size);
      bytes_.resize(size);
    }
  }
  void wipe() {
    if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace tavoku::core
