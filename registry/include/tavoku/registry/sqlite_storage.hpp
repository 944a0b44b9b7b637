#pragma once

#include <expected>
#include <memory>
#include <string>

#include "tavoku/registry/storage.hpp"

namespace tavoku::registry {

// Storage in one SQLite file in WAL mode, through prepared statements only.
// One connection serves every thread under one lock: each call is a few
// microseconds of local work.
class SqliteStorage;

// Opens or creates the database at `path` (":memory:" for a private
// in-memory one) and brings its schema up to date.
std::expected<std::unique_ptr<Storage>, std::string> open_sqlite_storage(const std::string& path);

}  // namespace tavoku::registry
