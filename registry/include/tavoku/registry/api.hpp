#pragma once

#include <string>
#include <string_view>

// What the service and its transports exchange: one call in, one JSON reply
// out. Failures are a status and a text the clients match on.
namespace tavoku::registry {

struct ApiRequest {
  std::string_view method;  // "GET", "POST", ...
  std::string_view target;  // path and query as received
  std::string_view body;
  std::string_view client;  // the caller's address, for rate limits
};

struct ApiReply {
  unsigned status = 200;
  std::string body;  // JSON text
};

struct ApiError {
  unsigned status = 400;
  std::string message;
};

// The reply {"error": message} with the error's status.
ApiReply error_reply(const ApiError& error);

}  // namespace tavoku::registry
