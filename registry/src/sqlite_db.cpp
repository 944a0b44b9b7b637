/*
 * Wraps SQLite's C interface in types that own the connection and its prepared statements. A
 * statement is bound, stepped, read while it stands on a row, and reset before its next use.
 * Parameters count from 1 but columns from 0, and values are read out as copies that outlast the
 * row.
 */
#include "sqlite_db.hpp"

#include <utility>

namespace tavoku::registry::sqlite {

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Finalizing a null statement does nothing, so an empty Statement can be assigned to.
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // A view whose data() is null is bound as NULL, not as an empty string.
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bind(int index, core::ByteView bytes) {
  // A zero-length blob must still bind as a blob, not as NULL.
  static const std::uint8_t kEmpty = 0;
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  if (text) return bind(index, std::string_view(*text));
  sqlite3_bind_null(stmt_, index);
  return *this;
}

int Statement::step() {
  return sqlite3_step(stmt_);
}

std::int64_t Statement::int_at(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::string Statement::text_at(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  // Asked for after the text, because fetching the text may convert the value and change its size.
  const int size = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::optional<std::string> Statement::optional_text_at(int column) const {
  // text_at turns NULL into an empty string, so the type has to be tested first.
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return text_at(column);
}

core::Bytes Statement::bytes_at(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  // SQLite returns null for a zero-length blob too, so NULL and empty read the same.
  if (data == nullptr) return {};
  return core::Bytes(data, data + size);
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // A reset alone keeps the old bindings.
  sqlite3_clear_bindings(stmt_);
}

Database::~Database() {
  // Unlike sqlite3_close, this accepts statements that are still open and finishes closing when
  // the last one is finalized.
  sqlite3_close_v2(db_);
}

bool Database::open(const std::string& path) {
  // The connection is guarded by the storage's own lock, so SQLite's
  // per-call mutexes are not needed.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  return sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) == SQLITE_OK;
}

bool Database::exec(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::optional<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt, nullptr) != SQLITE_OK) {
    return std::nullopt;
  }
  return Statement(stmt);
}

std::int64_t Database::last_insert_id() const {
  return sqlite3_last_insert_rowid(db_);
}

int Database::changes() const {
  return sqlite3_changes(db_);
}

std::string Database::error() const {
  // The handle is null before open, or when SQLite could not allocate one.
  return db_ == nullptr ? "out of memory" : sqlite3_errmsg(db_);
}

int Database::extended_error_code() const {
  return db_ == nullptr ? SQLITE_NOMEM : sqlite3_extended_errcode(db_);
}

}  // namespace tavoku::registry::sqlite
