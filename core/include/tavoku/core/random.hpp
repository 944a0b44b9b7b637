#pragma once

#include <cstdint>
#include <span>

#include "tavoku/core/bytes.hpp"

namespace tavoku::core {

// Fills out from the operating system's cryptographic random source. A
// failing source is fatal: the process stops with the source's error text,
// since no key, nonce or salt may ever come from anything weaker.
void random_bytes(std::span<std::uint8_t> out);

template <std::size_t N>
ByteArray<N> random_array() {
  ByteArray<N> out;
  random_bytes(out);
  return out;
}

// Initialises libsodium once; fatal if it cannot start. Every wrapper over
// libsodium calls this first.
void ensure_sodium();

}  // namespace tavoku::core
