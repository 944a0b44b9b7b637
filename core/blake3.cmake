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
  # The shared reference folder sits beside the repository (CI clones it
  # there); a git worktree under wt/ finds it one level further up. A missing
  # file fails the test rather than skipping it.
  set(_blake3_vectors "${PROJECT_SOURCE_DIR}/../shared/reference/blake3/test_vectors.json")
  set(_blake3_worktree_vectors "${PROJECT_SOURCE_DIR}/../../shared/reference/blake3/test_vectors.json")
  if(NOT EXISTS "${_blake3_vectors}" AND EXISTS "${_blake3_worktree_vectors}")
    set(_blake3_vectors "${_blake3_worktree_vectors}")
  endif()
  cmake_path(NORMAL_PATH _blake3_vectors)
  set_source_files_properties(tests/blake3_test.cpp PROPERTIES
    COMPILE_DEFINITIONS "TAVOKU_BLAKE3_VECTORS=\"${_blake3_vectors}\"")
endif()
