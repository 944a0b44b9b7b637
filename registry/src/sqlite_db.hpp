#pragma once

// A thin owner of one SQLite connection and its prepared statements. Every
// statement binds its values as parameters; no text from outside is ever
// pasted into SQL.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tavoku/core/bytes.hpp"

namespace tavoku::registry::sqlite {

class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  // Binds parameter `index` (1-based); the text and bytes are copied.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, core::ByteView bytes);
  Statement& bind(int index, const std::optional<std::string>& text);

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();

  std::int64_t int_at(int column) const;
  std::string text_at(int column) const;
  std::optional<std::string> optional_text_at(int column) const;
  core::Bytes bytes_at(int column) const;

  // Ready for the next use: rewound, parameters cleared.
  void reset();

 private:
  friend class Database;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  sqlite3_stmt* stmt_ = nullptr;
};

// Resets a statement when the scope that uses it ends, whatever the path.
class Use {
 public:
  explicit Use(Statement& statement) : statement_(statement) {}
  ~Use() { statement_.reset(); }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  Statement* operator->() { return &statement_; }

 private:
  Statement& statement_;
};

class Database {
 public:
  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Opens (creating) the file; false with error() set on failure.
  bool open(const std::string& path);
  // Runs statements that take no parameters (schema, pragmas).
  bool exec(const char* sql);
  // Prepares one statement; nullopt with error() set on failure.
  std::optional<Statement> prepare(std::string_view sql);

  std::int64_t last_insert_id() const;
  int changes() const;
  // The connection's last error description.
  std::string error() const;
  int extended_error_code() const;

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace tavoku::registry::sqlite
