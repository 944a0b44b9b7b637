#pragma once

#include <optional>
#include <string>

#include "pg_connection.hpp"

namespace tavoku::registry::pg {

// Creates the registry's tables in the connection's current schema when
// they are missing, and refuses a database made by a newer program. Several
// processes starting at once take turns (an advisory lock), so exactly one
// of them creates the tables. A failure is described for the operator.
std::optional<std::string> apply_schema(Connection& connection);

}  // namespace tavoku::registry::pg
