#pragma once

// A thin owner of libpq connections, their results, and a bounded pool of
// them. Values always travel as parameters of a prepared statement; no text
// from outside is ever pasted into SQL. The only texts run without
// parameters are fixed ones (BEGIN, COMMIT, the schema).
//
// Every call here blocks until the server answers; the caller keeps them
// off the threads that serve sockets. Each connection bounds its own calls
// (connect timeout, statement and lock timeouts, TCP keepalives and user
// timeout), so a call never waits on the database forever.

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tavoku/core/bytes.hpp"

namespace tavoku::registry::pg {

// SQLSTATE of a unique constraint that refused a row.
inline constexpr std::string_view kUniqueViolation = "23505";

// A statement known by its name; prepared on a connection the first time it
// runs there. Both texts are constants of the program.
struct Statement {
  const char* name;
  const char* sql;
};

class Result {
 public:
  Result() = default;
  explicit Result(PGresult* result) : result_(result) {}
  Result(Result&& other) noexcept;
  Result& operator=(Result&& other) noexcept;
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result();

  // Whether the statement completed (with or without rows).
  bool ok() const;
  int rows() const;
  bool is_null(int row, int column) const;
  std::string_view text(int row, int column) const;
  // A column read as a decimal integer; nullopt for NULL or anything else
  // (the database's answers are checked like any input).
  std::optional<std::int64_t> integer(int row, int column) const;
  // A bytea column in its hex text form; nullopt when it is not one.
  std::optional<core::Bytes> bytes(int row, int column) const;
  // Rows a command changed.
  std::int64_t affected() const;

  // For the log: the server's message, or libpq's when there was no answer.
  std::string error() const;
  std::string sqlstate() const;
  // The constraint that refused a row, when one did.
  std::string constraint() const;

 private:
  friend class Connection;
  PGresult* result_ = nullptr;
  std::string connection_error_;  // set when libpq returned no result at all
};

// The values of one statement, in order ($1, $2, ...). Texts and integers
// go as text; bytes go in binary form.
class Params {
 public:
  Params& text(std::string_view value);
  Params& integer(std::int64_t value);
  Params& bytes(core::ByteView value);
  Params& optional_text(const std::optional<std::string>& value);

 private:
  friend class Connection;
  struct Value {
    std::string data;
    bool null = false;
    bool binary = false;
  };
  std::vector<Value> values_;
};

class Connection {
 public:
  // Connects with `conninfo` (a URI or key=value text; its settings win over
  // the defaults above) and applies the session's timeouts.
  static std::expected<std::unique_ptr<Connection>, std::string> open(const std::string& conninfo);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a statement, preparing it first on this connection if needed.
  Result run(const Statement& statement, const Params& params = {});
  // Runs fixed text that takes no values (transaction control, schema).
  Result run_fixed(const char* sql);

  // True once the connection is lost; it cannot serve any more calls.
  bool broken() const;
  // The connection's socket, for waiting on notifications.
  int socket() const;
  PGconn* raw() { return conn_; }
  std::string error() const;

 private:
  explicit Connection(PGconn* conn) : conn_(conn) {}
  PGconn* conn_ = nullptr;
  std::unordered_set<std::string_view> prepared_;
};

// Up to `max_connections` connections opened as needed and shared by many
// threads, each lent to one caller at a time. A caller that finds every
// connection lent waits up to `wait`; a broken connection is dropped when
// it comes back, and a new one is opened in its place when next needed.
class Pool {
 public:
  class Lease {
   public:
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_.get(); }

   private:
    friend class Pool;
    Lease(Pool* pool, std::unique_ptr<Connection> connection)
        : pool_(pool), connection_(std::move(connection)) {}
    Pool* pool_;
    std::unique_ptr<Connection> connection_;
  };

  Pool(std::string conninfo, std::size_t max_connections, std::chrono::milliseconds wait);

  // A connection for the caller alone until the lease drops, or why there is
  // none (the server cannot be reached, or none came free in time).
  std::expected<Lease, std::string> acquire();

  const std::string& conninfo() const { return conninfo_; }

 private:
  void give_back(std::unique_ptr<Connection> connection);

  const std::string conninfo_;
  const std::size_t max_connections_;
  const std::chrono::milliseconds wait_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;  // lent, idle or being opened
};

// Runs `body(connection)` between BEGIN and COMMIT, rolling back when it
// returns an error (or the commit fails). `body` returns a std::expected
// whose error type can be built from the failure text of `fail`.
template <class Body, class Fail>
auto in_transaction(Connection& connection, Body&& body, Fail&& fail) -> decltype(body()) {
  if (auto begun = connection.run_fixed("BEGIN"); !begun.ok()) return fail(begun.error());
  auto result = body();
  if (!result) {
    connection.run_fixed("ROLLBACK");
    return result;
  }
  if (auto committed = connection.run_fixed("COMMIT"); !committed.ok()) {
    connection.run_fixed("ROLLBACK");
    return fail(committed.error());
  }
  return result;
}

}  // namespace tavoku::registry::pg
