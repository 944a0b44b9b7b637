# libFuzzer targets for every decoder that reads a peer's bytes. They need
# clang with its libFuzzer runtime, and a clang whose C++23 mode can use
# libstdc++'s std::expected: Debian 12's default clang 14 cannot (configure
# stops with a message saying so), clang 19 can. On Debian 12:
#   apt-get install clang-19 libclang-rt-19-dev
# They are built only when the compiler is clang and TAVOKU_BUILD_FUZZERS is
# on, e.g.
#   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 \
#         -DCMAKE_C_COMPILER=clang-19 -DTAVOKU_BUILD_FUZZERS=ON \
#         -DTAVOKU_BUILD_TESTS=OFF -DTAVOKU_BUILD_BENCH=OFF \
#         -DCMAKE_BUILD_TYPE=RelWithDebInfo
#   cmake --build build/fuzz --target p2p_fuzzers
#   mkdir -p build/fuzz/corpus/cbor_request
#   build/fuzz/bin/p2p_cbor_request_fuzz -max_total_time=60 build/fuzz/corpus/cbor_request
# The libraries the targets drive (tavoku_p2p and tavoku_core) are built with
# AddressSanitizer and UndefinedBehaviorSanitizer as well as coverage
# feedback, so a bad read inside a parser stops the run, not just one in the
# target's own file. Anything else in the same build tree that links them
# gets the sanitizer runtimes too. A build without TAVOKU_BUILD_FUZZERS, or
# with another compiler, is left as it is.
option(TAVOKU_BUILD_FUZZERS "Build the libFuzzer targets (clang only)" OFF)
if(TAVOKU_BUILD_FUZZERS AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(WARNING "TAVOKU_BUILD_FUZZERS needs clang; ${CMAKE_CXX_COMPILER_ID} builds no fuzzers")
elseif(TAVOKU_BUILD_FUZZERS)
  include(CheckCXXSourceCompiles)
  check_cxx_source_compiles([=[
    #include <expected>
    #include <string>
    std::expected<std::string, int> f(int x) {
      if (x) return std::unexpected(x);
      return std::string("ok");
    }
    int main() { return f(0)->size() == 2 ? 0 : 1; }
  ]=] TAVOKU_FUZZ_HAVE_EXPECTED)
  if(NOT TAVOKU_FUZZ_HAVE_EXPECTED)
    message(FATAL_ERROR
      "clang ${CMAKE_CXX_COMPILER_VERSION} cannot use std::expected from this C++ library, "
      "which the whole tree needs; configure the fuzzers with clang 19 or newer "
      "(on Debian 12: apt-get install clang-19 libclang-rt-19-dev, then "
      "-DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19)")
  endif()

  set(_fuzz_sanitize -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  # The libraries: coverage feedback and both sanitizers. Their users must
  # link the sanitizer runtimes, so the link flags travel with them.
  foreach(lib tavoku_p2p tavoku_core)
    target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link ${_fuzz_sanitize}
                                          -fno-omit-frame-pointer)
    target_link_options(${lib} INTERFACE ${_fuzz_sanitize})
  endforeach()

  add_custom_target(p2p_fuzzers)
  foreach(name varint multiaddr multistream noise yamux identify cbor_request autonat dcutr relay
               gossipsub kad mdns tls_certificate quic_packet quic_frames)
    add_executable(p2p_${name}_fuzz fuzz/${name}_fuzz.cpp)
    target_compile_options(p2p_${name}_fuzz PRIVATE -fsanitize=fuzzer ${_fuzz_sanitize}
                                                    -fno-omit-frame-pointer)
    target_link_options(p2p_${name}_fuzz PRIVATE -fsanitize=fuzzer ${_fuzz_sanitize})
    target_link_libraries(p2p_${name}_fuzz PRIVATE tavoku_p2p)
    add_dependencies(p2p_fuzzers p2p_${name}_fuzz)
  endforeach()
endif()
