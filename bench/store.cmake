# The message store next to the same operations on SQLite (WAL), run side by side.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
add_executable(tavoku_store_bench store_bench.cpp)
target_link_libraries(tavoku_store_bench PRIVATE
  tavoku_core tavoku_warnings benchmark::benchmark PkgConfig::LMDB PkgConfig::SQLITE3)
