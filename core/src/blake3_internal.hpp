#pragma once

// Internal view of the BLAKE3 code for the portable core, the tests and the
// benchmark. Not included by the kernel files (see blake3_kernel.hpp).

#include <cstdint>
#include <span>

#include "blake3_kernel.hpp"

namespace tavoku::core::blake3::detail {

// One compression with the plain C++ code: all 16 output words, the last
// eight already fed forward with `cv` (the first eight are the chaining
// value).
void compress(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
              std::uint64_t counter, std::uint8_t flags, std::uint32_t out[16]);

// Every kernel this CPU (and operating system) can run, widest first; the
// portable kernel is always last.
std::span<const Kernel* const> supported_kernels();

// The kernels hashing currently uses: supported_kernels() from the widest
// allowed one on. Work is split so each kernel takes what it can fill and the
// narrower ones take the rest.
std::span<const Kernel* const> active_kernels();

// Restricts hashing to `widest` and the kernels narrower than it, so tests
// and benchmarks can reach each kernel; nullptr lifts the restriction.
// `widest` must come from supported_kernels(). Not meant to race with hashing
// on other threads.
void limit_kernels(const Kernel* widest);

}  // namespace tavoku::core::blake3::detail
