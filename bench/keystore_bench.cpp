// Times unlocking a keystore (Argon2id with the keystore's parameters, then
// the cipher) so bench/keystore_vs_argon2 can set it beside Debian's argon2
// command. Prints the best of N runs in milliseconds.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tavoku/core/keystore.hpp"

int main(int argc, char** argv) {
  using namespace tavoku::core;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const auto path = std::filesystem::temp_directory_path() / "tavoku-keystore-bench.menc";
  if (auto saved = keystore::save(Identity::generate(), "benchmark password", path); !saved) {
    std::fprintf(stderr, "save failed: %s\n", saved.error().to_string().c_str());
    return 1;
  }
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto id = keystore::load("benchmark password", path);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (!id) {
      std::fprintf(stderr, "load failed: %s\n", id.error().to_string().c_str());
      return 1;
    }
    if (took.count() < best) best = took.count();
  }
  std::filesystem::remove(path);
  std::printf("%.1f\n", best);
  return 0;
}
