#pragma once

// Shared by the portable code and the SIMD kernel files. Kernel files are
// compiled with wider instruction sets than the rest of the program, so this
// header holds only data and declarations: an inline function defined here
// could be emitted from a kernel file and picked by the linker for callers on
// CPUs that lack those instructions.

#include <cstddef>
#include <cstdint>

namespace tavoku::core::blake3::detail {

inline constexpr std::uint32_t kIv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Domain flags, combined into the compression function's d input.
inline constexpr std::uint8_t kChunkStart = 1;
inline constexpr std::uint8_t kChunkEnd = 2;
inline constexpr std::uint8_t kParent = 4;
inline constexpr std::uint8_t kRoot = 8;
inline constexpr std::uint8_t kKeyedHash = 16;
inline constexpr std::uint8_t kDeriveKeyContext = 32;
inline constexpr std::uint8_t kDeriveKeyMaterial = 64;

// Message word used at each G input position, per round. Row r is the
// message permutation applied r times, precomputed so no kernel has to move
// message words between rounds.
inline constexpr std::uint8_t kSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

// A kernel runs `degree` independent compressions side by side. All byte
// buffers are little-endian words and need no particular alignment.
struct Kernel {
  const char* name;
  std::size_t degree;

  // Chaining values of `degree` whole chunks laid out back to back at
  // `input` (degree * 1024 bytes), the first with chunk counter `counter`,
  // the next counter + 1 and so on. `flags` are the mode flags. Writes
  // degree * 32 bytes to `out`, which must not overlap `input`.
  void (*chunks)(const std::uint8_t* input, const std::uint32_t key[8], std::uint64_t counter,
                 std::uint8_t flags, std::uint8_t* out);

  // Chaining values of `degree` parent nodes; parent i's children are the
  // 64 bytes at input + 64 * i. Writes degree * 32 bytes to `out`, which
  // must not overlap `input`.
  void (*parents)(const std::uint8_t* input, const std::uint32_t key[8], std::uint8_t flags,
                  std::uint8_t* out);

  // `degree` consecutive 64-byte output blocks of a root node whose last
  // compression has the given inputs, starting at output block `counter`.
  // `flags` must already include kRoot. Writes degree * 64 bytes.
  void (*root_blocks)(const std::uint32_t cv[8], const std::uint8_t block[64],
                      std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                      std::uint8_t* out);
};

extern const Kernel kPortableKernel;
extern const Kernel kSse41Kernel;   // 4 lanes of 128 bits
extern const Kernel kAvx2Kernel;    // 8 lanes of 256 bits
extern const Kernel kAvx512Kernel;  // 16 lanes of 512 bits

}  // namespace tavoku::core::blake3::detail
