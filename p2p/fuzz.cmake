# libFuzzer targets for every decoder that reads a peer's bytes. They need
# clang (with its libFuzzer runtime), so they are built only when the
# compiler is clang and TAVOKU_BUILD_FUZZERS is on, e.g.
#   cmake -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 \
#         -DCMAKE_C_COMPILER=clang-19 -DTAVOKU_BUILD_FUZZERS=ON
#   cmake --build build/fuzz --target p2p_fuzzers
#   build/fuzz/bin/p2p_cbor_request_fuzz -max_total_time=60
option(TAVOKU_BUILD_FUZZERS "Build the libFuzzer targets (clang only)" OFF)
if(TAVOKU_BUILD_FUZZERS AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Coverage feedback from the library as well as from the targets.
  target_compile_options(tavoku_p2p PRIVATE -fsanitize=fuzzer-no-link)
  add_custom_target(p2p_fuzzers)
  foreach(name varint multiaddr multistream noise yamux identify cbor_request)
    add_executable(p2p_${name}_fuzz fuzz/${name}_fuzz.cpp)
    target_compile_options(p2p_${name}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(p2p_${name}_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(p2p_${name}_fuzz PRIVATE tavoku_p2p)
    add_dependencies(p2p_fuzzers p2p_${name}_fuzz)
  endforeach()
endif()
