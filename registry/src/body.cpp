/*
 * Parses a request body and hands out its members one at a time with type checks. The typed
 * readers fetch through member() and report through fail(), which share the mutable error_, so a
 * const read can still record a problem. An empty or zero result is therefore ambiguous until
 * error() has been consulted.
 */
#include "body.hpp"

namespace tavoku::registry {

std::expected<Body, ApiError> Body::parse(std::string_view text) {
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return std::unexpected(ApiError{400, "invalid JSON"});
  if (!json.is_object()) {
    return std::unexpected(ApiError{400, "invalid request: the body must be a JSON object"});
  }
  return Body(std::move(json));
}

void Body::fail(std::string message) const {
  // If one field has the wrong type and a later one is absent, the reply names the first.
  if (!error_) error_ = ApiError{400, std::move(message)};
}

const nlohmann::json* Body::member(const char* name) const {
  if (error_) return nullptr;
  auto it = json_.find(name);
  if (it == json_.end()) {
    fail(std::string("missing field: ") + name);
    return nullptr;
  }
  return &*it;
}

std::string Body::text(const char* name) const {
  const auto* value = member(name);
  if (value == nullptr) return {};
  if (!value->is_string()) {
    fail(std::string("invalid field: ") + name + " must be a string");
    return {};
  }
  return value->get<std::string>();
}

std::optional<std::string> Body::text_or_null(const char* name) const {
  const auto* value = member(name);
  // Both cases return nullopt: an absent member has set the error, an explicit null has not.
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) {
    fail(std::string("invalid field: ") + name + " must be a string or null");
    return std::nullopt;
  }
  return value->get<std::string>();
}

std::int64_t Body::timestamp() const {
  const auto* value = member("timestamp");
  if (value == nullptr) return 0;
  // The parser stores non-negative integers as unsigned, so those above INT64_MAX fall through to
  // the failure below; negatives take the other branch. A value written as 1.0 is a float and is
  // refused.
  if (value->is_number_unsigned()) {
    const auto seconds = value->get<std::uint64_t>();
    if (seconds <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(seconds);
  } else if (value->is_number_integer()) {
    return value->get<std::int64_t>();
  }
  fail("invalid field: timestamp must be a whole number of seconds");
  return 0;
}

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tavoku::registry
