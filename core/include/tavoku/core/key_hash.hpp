#pragma once

#include <cstddef>

#include "tavoku/core/bytes.hpp"

namespace tavoku::core {

// Hash for 32-byte keys and ids in hash tables. Keyed with a random
// per-process SipHash key: peers choose their public keys freely, and an
// unkeyed hash would let them pile entries into one bucket.
struct KeyHash {
  std::size_t operator()(const ByteArray<32>& key) const noexcept;
};

}  // namespace tavoku::core
