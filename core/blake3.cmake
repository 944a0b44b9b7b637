# BLAKE3: the portable core and tree in blake3.cpp, plus one SIMD kernel per
# x86 instruction set. Only the kernel files get the wider instruction sets;
# which kernel runs is decided at run time from what the CPU offers.
target_sources(tavoku_core PRIVATE src/blake3.cpp)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  target_sources(tavoku_core PRIVATE src/blake3_sse41.cpp src/blake3_avx2.cpp src/blake3_avx512.cpp)
  set_source_files_properties(src/blake3_sse41.cpp PROPERTIES COMPILE_OPTIONS -msse4.1)
  set_source_files_properties(src/blake3_avx2.cpp PROPERTIES COMPILE_OPTIONS -mavx2)
  set_source_files_properties(src/blake3_avx512.cpp PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx512vl")
  set_source_files_properties(src/blake3.cpp PROPERTIES COMPILE_DEFINITIONS TAVOKU_BLAKE3_X86)
endif()

if(TARGET tavoku_core_tests)
  target_sources(tavoku_core_tests PRIVATE tests/blake3_test.cpp)
  # The published vectors are kept with the tests, so a clone alone builds
  # and checks them.
  set(_blake3_vectors "${CMAKE_CURRENT_SOURCE_DIR}/tests/data/blake3_test_vectors.json")
  set_source_files_properties(tests/blake3_test.cpp PROPERTIES
    COMPILE_DEFINITIONS "TAVOKU_BLAKE3_VECTORS=\"${_blake3_vectors}\"")
endif()
