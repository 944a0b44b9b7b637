#pragma once

// The command table: every command the page may call, described as data
// (name, argument schema, handler), and the bridge that checks arguments,
// runs handlers off the window's thread and turns every outcome, even an
// exception, into a result or an error text.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavoku/app/app_state.hpp"
#include "tavoku/app/json.hpp"
#include "tavoku/app/runtime.hpp"

namespace tavoku::app {

enum class ArgType {
  Text,          // a JSON string
  TextOrNull,    // a string, null or absent
  Number,        // a non-negative JSON integer
  NumberOrNull,  // a non-negative integer, null or absent
};

struct ArgSpec {
  std::string name;
  ArgType type;
  // For texts: the most UTF-8 bytes accepted; 0 for no limit of its own.
  std::size_t max_bytes = 0;
};

// A command's result, or the text the page's call is rejected with.
using CommandResult = std::expected<Json, std::string>;

inline std::unexpected<std::string> command_error(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

// Where the back end sends named events for every open page.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

struct CommandContext {
  AppState& state;
  EventSink& events;
  Runtime& runtime;
};

// Runs to completion on a runtime thread.
using SyncHandler = std::function<CommandResult(CommandContext&, const Json& args)>;
// Runs as a task on the runtime, for commands that wait on the network.
using AsyncHandler =
    std::function<boost::asio::awaitable<CommandResult>(CommandContext&, Json args)>;

struct Command {
  std::string name;
  std::vector<ArgSpec> args;
  std::variant<SyncHandler, AsyncHandler> handler;
  // A synchronous handler that holds its thread for long (Argon2): run on
  // the runtime's worker pool.
  bool blocking = false;
};

class CommandTable {
 public:
  void add(Command command);
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// The commands of the application, registered only when they work.
CommandTable build_command_table();
void add_identity_commands(CommandTable& table);
void add_diagnostics_commands(CommandTable& table);
void add_activity_commands(CommandTable& table);
void add_node_commands(CommandTable& table);
void add_dm_commands(CommandTable& table);
void add_profile_commands(CommandTable& table);
void add_registry_commands(CommandTable& table);
void add_update_commands(CommandTable& table);

// Checks a call's arguments against the schema: nullopt when they fit,
// otherwise the text naming the argument and the command. Keys the command
// does not know are ignored.
std::optional<std::string> check_arguments(const Command& command, const Json& args);

class Bridge {
 public:
  using Reply = std::function<void(const CommandResult&)>;

  Bridge(AppState& state, const CommandTable& table, Runtime& runtime, EventSink& events);

  // Runs the named command on the runtime and calls reply exactly once,
  // from a runtime or worker thread. Commands start in the order they are
  // called, and quick synchronous ones also finish in that order: a page that
  // clears a conversation and then reads it never reads what it cleared.
  void call(std::string name, Json args, Reply reply);

  // One request as a shell receives it (see bridge_messages.hpp): runs it
  // and calls deliver exactly once with the reply message, at once for a
  // request that cannot be read.
  void handle(std::string_view request_text, std::function<void(const Json& reply)> deliver);

 private:
  AppState& state_;
  const CommandTable& table_;
  Runtime& runtime_;
  EventSink& events_;
  boost::asio::strand<boost::asio::io_context::executor_type> order_;
};

}  // namespace tavoku::app
