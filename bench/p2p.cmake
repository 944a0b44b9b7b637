# p2p_bench: our side of bench/p2p_vs_js (bulk stream throughput and
# direct-message round trips against js-libp2p) and the single-core
# ChaCha20-Poly1305 ceiling those numbers are read against.
add_executable(p2p_bench p2p_bench.cpp)
target_link_libraries(p2p_bench PRIVATE tavoku_node tavoku_warnings)
