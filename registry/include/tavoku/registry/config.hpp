#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "tavoku/registry/http_server.hpp"
#include "tavoku/registry/registry_service.hpp"

namespace tavoku::registry {

enum class MailerKind { Console, Smtp };

// Everything the command line sets.
struct Config {
  HttpOptions http;
  ServiceLimits limits;
  std::string database = "tavoku-registry.db";  // a file, or a postgres:// URI
  std::string secret_file;                      // empty: the database path followed by ".secret"
  // Connections to PostgreSQL this process holds at most; half as many
  // calls run at once (a signed change holds two).
  std::size_t db_connections = 16;
  MailerKind mailer = MailerKind::Console;
  unsigned threads = 0;  // 0: one per processor
  bool help = false;
};

// The configuration of a command line (without the program name), or a
// message naming the option that is wrong.
std::expected<Config, std::string> parse_command_line(std::span<const char* const> args);

// The --help text.
std::string usage_text();

}  // namespace tavoku::registry
