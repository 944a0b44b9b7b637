#pragma once

#include <algorithm>
#include <cstring>

#include "tavoku/core/bytes.hpp"

namespace tavoku::p2p {

// A first-in first-out run of bytes: appended at the back, taken from the
// front, compacted when the taken part outgrows the rest.
class ByteQueue {
 public:
  std::size_t size() const { return bytes_.size() - head_; }
  bool empty() const { return size() == 0; }

  void append(core::ByteView data) {
    if (head_ > 0 && head_ >= bytes_.size() / 2) {
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    bytes_.insert(bytes_.end(), data.begin(), data.end());
  }

  // Moves up to out.size() bytes from the front into out; returns the count.
  std::size_t take(std::span<std::uint8_t> out) {
    const std::size_t n = std::min(out.size(), size());
    if (n > 0) std::memcpy(out.data(), bytes_.data() + head_, n);
    head_ += n;
    if (head_ == bytes_.size()) {
      bytes_.clear();
      head_ = 0;
    }
    return n;
  }

  void clear() {
    bytes_.clear();
    bytes_.shrink_to_fit();
    head_ = 0;
  }

 private:
  core::Bytes bytes_;
  std::size_t head_ = 0;
};

}  // namespace tavoku::p2p
