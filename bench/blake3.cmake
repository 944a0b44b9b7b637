# blake3_bench: in-memory throughput per input size and per kernel (Google
# Benchmark), and `--hash-file PATH` for the side-by-side run against b3sum in
# bench/blake3_vs_b3sum.
add_executable(blake3_bench blake3_bench.cpp)
target_link_libraries(blake3_bench PRIVATE tavoku_core benchmark::benchmark tavoku_warnings)
