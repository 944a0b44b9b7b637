// BLAKE3 throughput. Without arguments (or with Google Benchmark flags):
// in-memory hashing per input size, once per kernel the CPU supports.
// With `--hash-file PATH [--no-mmap]`: prints the hash of a file the way
// `b3sum --no-names` does and reads it the way b3sum does (memory-mapped, or
// with --no-mmap in 64 KiB reads), so bench/blake3_vs_b3sum can time both
// tools on equal terms.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "../core/src/blake3_internal.hpp"
#include "tavoku/core/blake3.hpp"
#include "tavoku/core/hex.hpp"

namespace {

namespace blake3 = tavoku::core::blake3;
using tavoku::core::ByteView;

int hash_file(const char* path, bool use_mmap) {
  const int fd = open(path, O_RDONLY);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    std::perror(path);
    return 1;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  blake3::Hasher hasher;
  if (use_mmap && size > 0) {
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
      std::perror(path);
      return 1;
    }
    hasher.update(ByteView(static_cast<const std::uint8_t*>(map), size));
    munmap(map, size);
  } else if (!use_mmap) {
    static std::uint8_t buffer[64 << 10];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
      if (n < 0) {
        std::perror(path);
        return 1;
      }
      hasher.update(ByteView(buffer, static_cast<std::size_t>(n)));
    }
  }
  close(fd);
  std::printf("%s\n", tavoku::core::to_hex(hasher.finalize()).c_str());
  return 0;
}

void bench_hash(benchmark::State& state, const blake3::detail::Kernel* kernel) {
  const auto size = static_cast<std::size_t>(state.range(0));
  tavoku::core::Bytes input(size);
  for (std::size_t i = 0; i < size; ++i)
    input[i] = static_cast<std::uint8_t>(i * 131 + 7);
  blake3::detail::limit_kernels(kernel);
  for (auto _ : state) {
    auto out = blake3::hash(input);
    benchmark::DoNotOptimize(out);
  }
  blake3::detail::limit_kernels(nullptr);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--hash-file") {
    return hash_file(argv[2], !(argc == 4 && std::string_view(argv[3]) == "--no-mmap"));
  }
  for (const auto* kernel : blake3::detail::supported_kernels()) {
    benchmark::RegisterBenchmark((std::string("hash/") + kernel->name).c_str(), bench_hash, kernel)
        ->RangeMultiplier(4)
        ->Range(64, 64 << 20);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
