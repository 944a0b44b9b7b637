# Ed25519 key checks and signature verification (our own field and group
# arithmetic; libsodium supplies SHA-512).
target_sources(tavoku_core PRIVATE
  src/ed25519_field.cpp
  src/ed25519_point.cpp
  src/ed25519_scalar.cpp
  src/ed25519_verify.cpp
)

if(TARGET tavoku_core_tests)
  target_sources(tavoku_core_tests PRIVATE tests/ed25519_test.cpp)
endif()
