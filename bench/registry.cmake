if(TARGET tavoku_registry)
  find_package(SQLite3 REQUIRED)
  add_executable(tavoku_registry_bench registry_bench.cpp)
  target_link_libraries(tavoku_registry_bench PRIVATE tavoku_registry tavoku_warnings
    benchmark::benchmark SQLite::SQLite3)
endif()
