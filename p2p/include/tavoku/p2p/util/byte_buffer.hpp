#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "tavoku/core/bytes.hpp"

namespace tavoku::p2p {

// A growable run of bytes for the data path. Unlike std::vector it leaves
// new room uninitialised, because what grows it (encryption, a socket
// read) overwrites the room at once, and zeroing it first would be one
// more pass over every byte sent.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept { swap(other); }
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    swap(other);
    return *this;
  }

  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  core::ByteView view() const { return {bytes_.get(), size_}; }

  // Makes the buffer n bytes longer and returns where the new bytes begin;
  // they hold whatever was there until written. Pointers taken earlier may
  // no longer be valid.
  std::uint8_t* extend(std::size_t n) {
    if (capacity_ - size_ < n) grow(size_ + n);
    std::uint8_t* at = bytes_.get() + size_;
    size_ += n;
    return at;
  }
  // Keeps the memory for the next use.
  void clear() { size_ = 0; }

  void swap(ByteBuffer& other) noexcept {
    std::swap(bytes_, other.bytes_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  void grow(std::size_t needed) {
    std::size_t capacity = capacity_ == 0 ? 4096 : capacity_;
    while (capacity < needed)
      capacity *= 2;
    auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (size_ > 0) std::memcpy(bytes.get(), bytes_.get(), size_);
    bytes_ = std::move(bytes);
    capacity_ = capacity;
  }

  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace tavoku::p2p
