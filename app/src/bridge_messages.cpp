#include "tavoku/app/bridge_messages.hpp"

namespace tavoku::app {

std::expected<BridgeRequest, Json> parse_request(std::string_view text) {
  if (text.size() > kMaxRequestBytes) return std::unexpected(oversized_request_reply());
  Json request = Json::parse(text, nullptr, false);
  const bool well_formed = !request.is_discarded() && request.is_object() &&
                           request.contains("cmd") && request["cmd"].is_string();
  if (!well_formed) {
    Json id = request.is_object() && request.contains("id") ? request["id"] : Json();
    return std::unexpected(
        reply_message(id, command_error("invalid request: expected "
                                        "{\"id\":N,\"cmd\":\"...\",\"args\":{...}}")));
  }
  BridgeRequest out;
  if (request.contains("id")) out.id = std::move(request["id"]);
  out.command = request["cmd"].get<std::string>();
  out.args = request.contains("args") ? std::move(request["args"]) : Json::object();
  return out;
}

Json oversized_request_reply() {
  return reply_message(nullptr, command_error("invalid request: longer than " +
                                              std::to_string(kMaxRequestBytes) + " bytes"));
}

Json reply_message(const Json& id, const CommandResult& result) {
  Json reply = Json::object();
  reply["id"] = id;
  if (result) {
    reply["ok"] = *result;
  } else {
    reply["err"] = result.error();
  }
  return reply;
}

Json event_message(std::string_view event, const Json& payload) {
  Json message = Json::object();
  message["event"] = event;
  message["payload"] = payload;
  return message;
}

std::string message_text(const Json& message, bool ascii_only) {
  return message.dump(-1, ' ', ascii_only, Json::error_handler_t::replace);
}

}  // namespace tavoku::app
