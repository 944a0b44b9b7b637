#pragma once

// Where a test keeps its data: a temporary folder for SQLite, or a schema of
// its own on the PostgreSQL server named by TAVOKU_TEST_POSTGRES_URL. Each
// is removed when the test is done with it.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tavoku::registry::testdb {

class TestDatabase {
 public:
  virtual ~TestDatabase() = default;
  // What --db would name: a file path or a PostgreSQL URI.
  virtual std::string location() const = 0;
};

// The server URI from TAVOKU_TEST_POSTGRES_URL; nullopt when it is not set.
std::optional<std::string> postgres_test_url();

// The reason PostgreSQL cases are skipped when the variable is not set.
inline constexpr const char* kNoPostgres =
    "TAVOKU_TEST_POSTGRES_URL is not set; run under scripts/with-postgres to include PostgreSQL";

// A fresh folder (SQLite, the database file inside it).
std::unique_ptr<TestDatabase> make_sqlite_database(const std::string& label);

// A fresh schema on the test server, dropped with everything in it at the
// end; nullptr (the test failed) when it cannot be made. `location()` is
// the server's URI choosing the schema through its search_path.
std::unique_ptr<TestDatabase> make_postgres_database(const std::string& label);

}  // namespace tavoku::registry::testdb
