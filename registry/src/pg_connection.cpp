/*
 * Wraps libpq so that connections and results free themselves and failures come back as values. A
 * caller takes a `Lease` from the pool, fills `Params`, passes them with a `Statement` to `run`,
 * and reads cells from the `Result`; dropping the lease hands the connection back or closes it. A
 * `Result` without an answer from libpq carries the connection's own error text, and its readers
 * still give harmless values. The pool's idle list and open count are shared between threads under
 * one mutex, while connecting and closing happen outside it.
 */
#include "pg_connection.hpp"

#include <charconv>
#include <utility>

#include "tavoku/core/hex.hpp"
#include "tavoku/core/log.hpp"

namespace tavoku::registry::pg {
namespace {

constexpr const char* kTarget = "tavoku_registry::postgres";

// What every session starts with: no statement or lock wait runs longer
// than these, and a transaction left open by a stalled caller ends. UTC and
// hex bytea keep the texts the server sends in the forms read below.
constexpr const char* kSessionSettings =
    "SET statement_timeout = '15s'; SET lock_timeout = '10s';"
    " SET idle_in_transaction_session_timeout = '60s'; SET bytea_output = 'hex';"
    " SET TIME ZONE 'UTC'";

// Server notices ("relation already exists, skipping") are for people
// reading a console, not for the server's log at its usual level.
void log_notice(void*, const char* message) {
  TLOG(DEBUG, kTarget, "server notice", {{"message", std::string_view(message)}});
}

// libpq ends its messages with a newline, which would otherwise end up in log fields.
std::string trimmed(const char* text) {
  std::string s = text == nullptr ? std::string() : std::string(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
    s.pop_back();
  return s;
}

}  // namespace

// The source is left with a null result, so its destructor clears nothing; `PQclear` accepts null.
Result::Result(Result&& other) noexcept
    : result_(std::exchange(other.result_, nullptr)),
      connection_error_(std::move(other.connection_error_)) {}

Result& Result::operator=(Result&& other) noexcept {
  if (this != &other) {
    PQclear(result_);
    result_ = std::exchange(other.result_, nullptr);
    connection_error_ = std::move(other.connection_error_);
  }
  return *this;
}

Result::~Result() {
  PQclear(result_);
}

bool Result::ok() const {
  if (result_ == nullptr) return false;
  const auto status = PQresultStatus(result_);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// A failed or empty result counts as zero rows. `is_null` then answers true for every row from 0
// up, and the cell readers built on it return nothing.
int Result::rows() const {
  return ok() ? PQntuples(result_) : 0;
}

bool Result::is_null(int row, int column) const {
  if (row >= rows() || column >= PQnfields(result_)) return true;
  return PQgetisnull(result_, row, column) != 0;
}

// The view points into the result's memory and ends with this object. NULL and an empty text look
// the same here; `is_null` tells them apart.
std::string_view Result::text(int row, int column) const {
  if (is_null(row, column)) return {};
  return {PQgetvalue(result_, row, column),
          static_cast<std::size_t>(PQgetlength(result_, row, column))};
}

std::optional<std::int64_t> Result::integer(int row, int column) const {
  if (is_null(row, column)) return std::nullopt;
  const auto t = text(row, column);
  std::int64_t value = 0;
  // The whole text must be used up: "12" is read, "12a" and "1.5" are not.
  const auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (error != std::errc() || end != t.data() + t.size() || t.empty()) return std::nullopt;
  return value;
}

std::optional<core::Bytes> Result::bytes(int row, int column) const {
  if (is_null(row, column)) return std::nullopt;
  const auto t = text(row, column);
  // The prefix is there because the session sets bytea_output to hex and `run` asks for text
  // results: `\x0aff` gives the two bytes 0a and ff.
  if (!t.starts_with("\\x")) return std::nullopt;
  return core::from_hex(t.substr(2));
}

std::int64_t Result::affected() const {
  if (result_ == nullptr) return 0;
  // A command that reports no count gives an empty text, which leaves `value` at 0.
  const std::string_view t = PQcmdTuples(result_);
  std::int64_t value = 0;
  std::from_chars(t.data(), t.data() + t.size(), value);
  return value;
}

std::string Result::error() const {
  if (result_ == nullptr) return connection_error_.empty() ? "no result" : connection_error_;
  return trimmed(PQresultErrorMessage(result_));
}

std::string Result::sqlstate() const {
  if (result_ == nullptr) return {};
  const char* state = PQresultErrorField(result_, PG_DIAG_SQLSTATE);
  return state == nullptr ? std::string() : std::string(state);
}

std::string Result::constraint() const {
  if (result_ == nullptr) return {};
  const char* name = PQresultErrorField(result_, PG_DIAG_CONSTRAINT_NAME);
  return name == nullptr ? std::string() : std::string(name);
}

Params& Params::text(std::string_view value) {
  values_.push_back({std::string(value), false, false});
  return *this;
}

Params& Params::integer(std::int64_t value) {
  values_.push_back({std::to_string(value), false, false});
  return *this;
}

// The raw bytes go into a string only as a container; the binary flag makes `run` send them with
// their length, zero bytes included.
Params& Params::bytes(core::ByteView value) {
  values_.push_back({std::string(core::as_text(value)), false, true});
  return *this;
}

Params& Params::optional_text(const std::optional<std::string>& value) {
  if (value) return text(*value);
  values_.push_back({{}, true, false});
  return *this;
}

std::expected<std::unique_ptr<Connection>, std::string> Connection::open(
    const std::string& conninfo) {
  // Listed before dbname, which carries the operator's URI: its settings
  // are read last and win.
  const char* keys[] = {"connect_timeout",  "application_name",
                        "client_encoding",  "keepalives",
                        "keepalives_idle",  "keepalives_interval",
                        "keepalives_count", "tcp_user_timeout",
                        "dbname",           nullptr};
  const char* values[] = {"10", "tavoku-registry", "UTF8",           "1",    "30", "10",
                          "3",  "30000",           conninfo.c_str(), nullptr};
  // The last argument makes libpq expand `dbname` as a connection string. The two arrays pair up
  // by position and must both end in null.
  PGconn* raw = PQconnectdbParams(keys, values, 1);
  if (raw == nullptr) return std::unexpected(std::string("out of memory"));
  // Owned before the status check because libpq hands back an object even for a failed connection,
  // and that must be finished too. The early returns below copy the error text before the owner
  // goes.
  std::unique_ptr<Connection> connection(new Connection(raw));
  if (PQstatus(raw) != CONNECTION_OK) {
    return std::unexpected("cannot connect to PostgreSQL: " + connection->error());
  }
  PQsetNoticeProcessor(raw, &log_notice, nullptr);
  if (auto set = connection->run_fixed(kSessionSettings); !set.ok()) {
    return std::unexpected("cannot configure the PostgreSQL session: " + set.error());
  }
  return connection;
}

Connection::~Connection() {
  PQfinish(conn_);
}

// Prepared statements belong to one session, so each connection keeps its own set of names. The
// set holds views, so a name must outlive the connection, and two statements sharing a name would
// both run the SQL prepared first.
Result Connection::run(const Statement& statement, const Params& params) {
  if (!prepared_.contains(statement.name)) {
    // Zero parameter types leave the server to infer them from the SQL. The name is recorded only
    // after success, so a failed prepare is tried again next time.
    Result prepared(PQprepare(conn_, statement.name, statement.sql, 0, nullptr));
    if (!prepared.ok()) {
      if (prepared.result_ == nullptr) prepared.connection_error_ = error();
      return prepared;
    }
    prepared_.insert(statement.name);
  }
  const auto count = params.values_.size();
  std::vector<const char*> values(count);
  std::vector<int> lengths(count), formats(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& v = params.values_[i];
    // A null pointer is how libpq is told of SQL NULL. The others point into `params`, which must
    // stay unchanged until the call returns.
    values[i] = v.null ? nullptr : v.data.data();
    lengths[i] = static_cast<int>(v.data.size());
    formats[i] = v.binary ? 1 : 0;
  }
  // The final 0 asks for every column as text, the form that `integer` and `bytes` read.
  Result result(PQexecPrepared(conn_, statement.name, static_cast<int>(count), values.data(),
                               lengths.data(), formats.data(), 0));
  if (result.result_ == nullptr) result.connection_error_ = error();
  return result;
}

// `PQexec` takes several statements in one text, as the session settings need, stops at the first
// error and returns only the last result.
Result Connection::run_fixed(const char* sql) {
  Result result(PQexec(conn_, sql));
  if (result.result_ == nullptr) result.connection_error_ = error();
  return result;
}

bool Connection::broken() const {
  return PQstatus(conn_) != CONNECTION_OK;
}

int Connection::socket() const {
  return PQsocket(conn_);
}

std::string Connection::error() const {
  return trimmed(PQerrorMessage(conn_));
}

Pool::Lease::~Lease() {
  // A lease that was moved from holds no connection, so each connection is returned once. The pool
  // must outlive its leases.
  if (connection_) pool_->give_back(std::move(connection_));
}

Pool::Pool(std::string conninfo, std::size_t max_connections, std::chrono::milliseconds wait)
    : conninfo_(std::move(conninfo)), max_connections_(max_connections), wait_(wait) {}

std::expected<Pool::Lease, std::string> Pool::acquire() {
  {
    std::unique_lock lock(mutex_);
    // Wakes for an idle connection or for room to open one. With a maximum of 2 and one lent,
    // `open_` is 1 and the caller may open a second; a third caller waits.
    const bool ready =
        returned_.wait_for(lock, wait_, [&] { return !idle_.empty() || open_ < max_connections_; });
    if (!ready) return std::unexpected(std::string("no database connection came free in time"));
    if (!idle_.empty()) {
      auto connection = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(connection));
    }
    // Counted before the lock is released, so two threads cannot both take the last place.
    // Connecting then happens unlocked, and leases can be returned meanwhile.
    ++open_;  // a place for the connection opened below
  }
  auto opened = Connection::open(conninfo_);
  if (!opened) {
    // Gives the reserved place back and wakes a waiter, who may now try to connect.
    std::lock_guard lock(mutex_);
    --open_;
    returned_.notify_one();
    return std::unexpected(opened.error());
  }
  return Lease(this, std::move(*opened));
}

void Pool::give_back(std::unique_ptr<Connection> connection) {
  // A connection that was lost, or left inside a transaction by a caller
  // that stopped halfway, is not lent again.
  const bool reusable =
      !connection->broken() && PQtransactionStatus(connection->raw()) == PQTRANS_IDLE;
  // Closed before the lock is taken, so other threads do not wait for it.
  if (!reusable) connection.reset();
  std::lock_guard lock(mutex_);
  if (reusable) {
    // `open_` stays as it is: an idle connection still fills its place.
    idle_.push_back(std::move(connection));
  } else {
    --open_;
  }
  returned_.notify_one();
}

}  // namespace tavoku::registry::pg
