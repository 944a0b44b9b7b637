#pragma once

// Reading the JSON object of a request body. Fields are read one after
// another; the first problem is kept and later reads return empty values,
// so a handler reads everything it needs and then checks once.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tavoku/registry/api.hpp"

namespace tavoku::registry {

class Body {
 public:
  // The parsed body, or why it is not a JSON object.
  static std::expected<Body, ApiError> parse(std::string_view text);

  // A required string member.
  std::string text(const char* name) const;
  // A required member that is a string or null.
  std::optional<std::string> text_or_null(const char* name) const;
  // The required `timestamp`: a JSON integer (Unix seconds).
  std::int64_t timestamp() const;

  // The first problem met by the reads so far.
  const std::optional<ApiError>& error() const { return error_; }

 private:
  explicit Body(nlohmann::json json) : json_(std::move(json)) {}
  const nlohmann::json* member(const char* name) const;
  void fail(std::string message) const;

  nlohmann::json json_;
  mutable std::optional<ApiError> error_;
};

// Compact JSON text of a value; invalid UTF-8 becomes U+FFFD, never an
// exception.
std::string json_text(const nlohmann::json& value);

}  // namespace tavoku::registry
