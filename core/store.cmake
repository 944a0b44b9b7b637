# The encrypted message, friend and pending store on LMDB.
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
target_sources(tavoku_core PRIVATE src/lmdb_env.cpp src/message_store.cpp)
target_link_libraries(tavoku_core PRIVATE PkgConfig::LMDB)

if(TARGET tavoku_core_tests)
  # The crash test kills this writer mid-stream and checks what survived.
  add_executable(tavoku_store_crash_writer tests/message_store_crash_writer.cpp)
  target_link_libraries(tavoku_store_crash_writer PRIVATE tavoku_core tavoku_warnings)

  target_sources(tavoku_core_tests PRIVATE
    tests/message_store_test.cpp
    tests/message_store_crash_test.cpp
  )
  # Tests plant damaged entries with LMDB directly.
  target_link_libraries(tavoku_core_tests PRIVATE PkgConfig::LMDB)
  add_dependencies(tavoku_core_tests tavoku_store_crash_writer)
  target_compile_definitions(tavoku_core_tests PRIVATE
    TAVOKU_STORE_CRASH_WRITER="$<TARGET_FILE:tavoku_store_crash_writer>")
endif()
