#pragma once

// The bridge's messages, the same whichever shell carries them (the
// window, the development server's socket, stdio):
//   request  {"id":N,"cmd":"NAME","args":{...}}   ("args" may be left out)
//   reply    {"id":N,"ok":RESULT} or {"id":N,"err":"TEXT"}
//   event    {"event":"NAME","payload":...}

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "tavoku/app/command.hpp"
#include "tavoku/app/json.hpp"

namespace tavoku::app {

// The longest request text a shell accepts: the largest file message (a
// 50 MiB file as base64, about 70 MB) with room to spare.
inline constexpr std::size_t kMaxRequestBytes = std::size_t{128} << 20;

struct BridgeRequest {
  Json id;  // null when the request named none
  std::string command;
  Json args;  // an object unless the page sent something else
};

// A request, or the reply that refuses it (with the request's id when it
// could be read).
std::expected<BridgeRequest, Json> parse_request(std::string_view text);

// The reply refusing a request longer than kMaxRequestBytes.
Json oversized_request_reply();

Json reply_message(const Json& id, const CommandResult& result);
Json event_message(std::string_view event, const Json& payload);

// Compact JSON text of a message; text that is not valid UTF-8 is replaced
// rather than failing. With ascii_only, every character beyond ASCII is
// escaped (for text spliced into a script).
std::string message_text(const Json& message, bool ascii_only = false);

}  // namespace tavoku::app
