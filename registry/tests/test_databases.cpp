/*
 * Gives each registry test storage of its own and removes it when the returned object is
 * destroyed. The two factories build a name from the process id and the caller's label, then hand
 * back an owner: one wraps a temporary folder, the other a PostgreSQL schema. The schema owner
 * keeps just the URL and the name. Each statement, and each quoting of the name, opens a
 * connection and closes it again, so nothing stays connected while a test runs.
 */
#include "test_databases.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace tavoku::registry::testdb {
namespace {

class SqliteDatabase final : public TestDatabase {
 public:
  explicit SqliteDatabase(std::filesystem::path folder) : folder_(std::move(folder)) {
    // The name holds only the process id and label, so a leftover folder can have the same one;
    // clearing it first gives an empty start. Two live databases in one process therefore need
    // different labels.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  ~SqliteDatabase() override { std::filesystem::remove_all(folder_); }
  std::string location() const override { return (folder_ / "registry.db").string(); }

 private:
  std::filesystem::path folder_;
};

// Runs fixed text on a fresh connection to the test server; the error text
// on failure.
std::optional<std::string> run_on_server(const std::string& url, const std::string& sql) {
  // libpq hands back a connection object even when connecting fails, and the error text is read
  // from it. PQfinish below is therefore due on both branches.
  PGconn* conn = PQconnectdb(url.c_str());
  // "drop cascades to ..." is no news in a test's output.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  std::optional<std::string> error;
  if (PQstatus(conn) != CONNECTION_OK) {
    error = PQerrorMessage(conn);
  } else {
    PGresult* result = PQexec(conn, sql.c_str());
    // PGRES_COMMAND_OK is the status of a command that returns no rows, so a SELECT sent through
    // here would count as an error. The message is copied before PQclear frees it.
    if (PQresultStatus(result) != PGRES_COMMAND_OK) error = PQresultErrorMessage(result);
    PQclear(result);
  }
  PQfinish(conn);
  return error;
}

// The schema name as an SQL identifier, quoted by libpq.
std::string quoted(const std::string& url, const std::string& name) {
  PGconn* conn = PQconnectdb(url.c_str());
  std::string out;
  if (char* escaped = PQescapeIdentifier(conn, name.data(), name.size())) {
    out = escaped;
    PQfreemem(escaped);
  }
  PQfinish(conn);
  return out;
}

class PostgresSchema final : public TestDatabase {
 public:
  PostgresSchema(std::string url, std::string name)
      : url_(std::move(url)), name_(std::move(name)) {}
  // A destructor cannot return the error, so it is recorded as a test failure. IF EXISTS lets this
  // succeed when create() failed and there is no schema to drop.
  ~PostgresSchema() override {
    if (auto error =
            run_on_server(url_, "DROP SCHEMA IF EXISTS " + quoted(url_, name_) + " CASCADE")) {
      ADD_FAILURE() << "cannot drop test schema " << name_ << ": " << *error;
    }
  }
  std::string location() const override {
    // options=-c search_path=NAME, percent-encoded for the URI.
    const char separator = url_.find('?') == std::string::npos ? '?' : '&';
    return url_ + separator + "options=-csearch_path%3D" + name_;
  }
  bool create() {
    if (auto error = run_on_server(url_, "CREATE SCHEMA " + quoted(url_, name_))) {
      ADD_FAILURE() << "cannot create test schema " << name_ << ": " << *error;
      return false;
    }
    return true;
  }

 private:
  std::string url_;
  std::string name_;
};

}  // namespace

std::optional<std::string> postgres_test_url() {
  const char* url = std::getenv("TAVOKU_TEST_POSTGRES_URL");
  if (url == nullptr || url[0] == '\0') return std::nullopt;
  return std::string(url);
}

std::unique_ptr<TestDatabase> make_sqlite_database(const std::string& label) {
  std::string name = "tavoku-registry-" + std::to_string(::getpid()) + "-" + label;
  // A slash in the label would make nested folders: "Store/0" becomes "Store_0".
  std::replace(name.begin(), name.end(), '/', '_');
  return std::make_unique<SqliteDatabase>(std::filesystem::temp_directory_path() / name);
}

std::unique_ptr<TestDatabase> make_postgres_database(const std::string& label) {
  const auto url = postgres_test_url();
  if (!url) {
    ADD_FAILURE() << kNoPostgres;
    return nullptr;
  }
  // Keeps schemas with equal labels apart within one process; the process id does so between
  // processes.
  static std::atomic<unsigned> counter{0};
  // Lower-case letters, digits and "_": the name needs no quoting in the
  // search_path option.
  std::string name =
      "tavoku_test_" + std::to_string(::getpid()) + "_" + std::to_string(++counter) + "_";
  for (char c : label) {
    // PostgreSQL cuts identifiers at 63 bytes, so the name stops at 60. Only the label is
    // shortened; the process id and counter stand before it and keep the name unique. "Store/Add"
    // ends up as "store_add".
    if (name.size() >= 60) break;
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (c >= 'A' && c <= 'Z') {
      name.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      name.push_back(plain ? c : '_');
    }
  }
  auto schema = std::make_unique<PostgresSchema>(*url, std::move(name));
  if (!schema->create()) return nullptr;
  return schema;
}

}  // namespace tavoku::registry::testdb
