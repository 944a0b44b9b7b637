#include "tavoku/app/command.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <memory>

#include "tavoku/app/bridge_messages.hpp"
#include "tavoku/core/log.hpp"

namespace tavoku::app {
namespace {

std::string_view json_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    case Json::value_t::array:
      return "an array";
    default:
      return "an object";
  }
}

bool fits(ArgType type, const Json& value) {
  switch (type) {
    case ArgType::Text:
      return value.is_string();
    case ArgType::TextOrNull:
      return value.is_null() || value.is_string();
    case ArgType::Number:
      return value.is_number_unsigned();
    case ArgType::NumberOrNull:
      return value.is_null() || value.is_number_unsigned();
  }
  return false;
}

std::string_view expected_name(ArgType type) {
  switch (type) {
    case ArgType::Text:
      return "a string";
    case ArgType::TextOrNull:
      return "a string or null";
    case ArgType::Number:
      return "a non-negative integer";
    case ArgType::NumberOrNull:
      return "a non-negative integer or null";
  }
  return "?";
}

// The last word on anything a handler throws: the page gets a text, never
// a dead call.
std::string failure_text(std::string_view command) {
  try {
    throw;
  } catch (const std::exception& e) {
    return "command " + std::string(command) + " failed: " + e.what();
  } catch (...) {
    return "command " + std::string(command) + " failed";
  }
}

}  // namespace

void CommandTable::add(Command command) {
  auto name = command.name;
  commands_.insert_or_assign(std::move(name), std::move(command));
}

const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : commands_)
    out.push_back(name);
  return out;
}

CommandTable build_command_table() {
  CommandTable table;
  add_identity_commands(table);
  add_diagnostics_commands(table);
  add_activity_commands(table);
  add_node_commands(table);
  add_dm_commands(table);
  add_profile_commands(table);
  add_registry_commands(table);
  add_update_commands(table);
  return table;
}

std::optional<std::string> check_arguments(const Command& command, const Json& args) {
  for (const ArgSpec& spec : command.args) {
    const bool present = args.is_object() && args.contains(spec.name);
    const bool optional = spec.type == ArgType::TextOrNull || spec.type == ArgType::NumberOrNull;
    if (!present) {
      if (optional) continue;
      return "invalid args `" + spec.name + "` for command `" + command.name +
             "`: missing required key " + spec.name;
    }
    const Json& value = args.at(spec.name);
    const std::string prefix =
        "invalid args `" + spec.name + "` for command `" + command.name + "`: ";
    if (!fits(spec.type, value)) {
      return prefix + "expected " + std::string(expected_name(spec.type)) + ", got " +
             std::string(json_type_name(value));
    }
    if (spec.max_bytes != 0 && value.is_string() &&
        value.get_ref<const std::string&>().size() > spec.max_bytes) {
      return prefix + "longer than " + std::to_string(spec.max_bytes) + " bytes";
    }
  }
  return std::nullopt;
}

Bridge::Bridge(AppState& state, const CommandTable& table, Runtime& runtime, EventSink& events)
    : state_(state),
      table_(table),
      runtime_(runtime),
      events_(events),
      order_(boost::asio::make_strand(runtime.context())) {}

void Bridge::call(std::string name, Json args, Reply reply) {
  boost::asio::post(order_, [this, name = std::move(name), args = std::move(args),
                             reply = std::move(reply)]() mutable {
    // Names only: arguments may hold passwords and keys.
    TLOG(TRACE, "tavoku_desktop::bridge", "command called", {{"command", name}});
    const Command* command = table_.find(name);
    if (command == nullptr) {
      reply(command_error("command " + name + " not found"));
      return;
    }
    if (auto problem = check_arguments(*command, args)) {
      reply(command_error(std::move(*problem)));
      return;
    }
    CommandContext context{state_, events_, runtime_};
    if (const auto* sync = std::get_if<SyncHandler>(&command->handler)) {
      auto run = [sync, context, name, args = std::move(args), reply = std::move(reply)]() mutable {
        CommandResult result;
        try {
          result = (*sync)(context, args);
        } catch (...) {
          result = command_error(failure_text(name));
        }
        reply(result);
      };
      if (command->blocking) {
        boost::asio::post(runtime_.worker(), std::move(run));
      } else {
        run();
      }
      return;
    }
    const auto& async = std::get<AsyncHandler>(command->handler);
    auto shared_reply = std::make_shared<Reply>(std::move(reply));
    boost::asio::co_spawn(
        runtime_.context(),
        [&async, context,
         args = std::move(args)]() mutable -> boost::asio::awaitable<CommandResult> {
          co_return co_await async(context, std::move(args));
        },
        [shared_reply, name](std::exception_ptr error, CommandResult result) {
          if (error) {
            try {
              std::rethrow_exception(error);
            } catch (...) {
              result = command_error(failure_text(name));
            }
          }
          (*shared_reply)(result);
        });
  });
}

void Bridge::handle(std::string_view request_text, std::function<void(const Json& reply)> deliver) {
  auto request = parse_request(request_text);
  if (!request) {
    deliver(request.error());
    return;
  }
  call(std::move(request->command), std::move(request->args),
       [deliver = std::move(deliver), id = std::move(request->id)](const CommandResult& result) {
         deliver(reply_message(id, result));
       });
}

}  // namespace tavoku::app
