#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "tavoku/registry/storage.hpp"

namespace tavoku::registry {

namespace pg {
class Pool;
}

struct PostgresOptions {
  // Connections this process may hold to the server at once.
  std::size_t connections = 16;
  // How long a call waits for a connection when all are busy.
  std::chrono::milliseconds connection_wait{10000};
};

// Storage in a PostgreSQL database, shared by every registry process that
// names it: each call is one statement or one transaction on a pooled
// connection, and rows two callers could both change (an account pair's
// friend requests) are locked for the length of the change. Calls block
// until the server answers; see pg_connection.hpp for how long at most.
class PostgresStorage;

// Whether `location` names a PostgreSQL database (a postgres:// or
// postgresql:// URI) rather than a file.
bool is_postgres_location(std::string_view location);

// A pool for `location` (a postgres:// or postgresql:// URI; a schema may be
// chosen with options=-csearch_path=NAME) whose first connection has made
// sure the tables exist. The error is a description for the operator.
std::expected<std::shared_ptr<pg::Pool>, std::string> open_postgres_pool(
    const std::string& location, const PostgresOptions& options);

std::unique_ptr<Storage> make_postgres_storage(std::shared_ptr<pg::Pool> pool);

// Both of the above.
std::expected<std::unique_ptr<Storage>, std::string> open_postgres_storage(
    const std::string& location, const PostgresOptions& options = {});

}  // namespace tavoku::registry
