/*
 * Picks the storage backend from the location string alone: PostgreSQL when is_postgres_location
 * accepts it, SQLite for everything else.
 */
#include "tavoku/registry/storage.hpp"

#include "tavoku/registry/postgres_storage.hpp"
#include "tavoku/registry/sqlite_storage.hpp"

namespace tavoku::registry {

std::expected<std::unique_ptr<Storage>, std::string> open_storage(std::string_view location) {
  if (is_postgres_location(location)) return open_postgres_storage(std::string(location));
  return open_sqlite_storage(std::string(location));
}

}  // namespace tavoku::registry
