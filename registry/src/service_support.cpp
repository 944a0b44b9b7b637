/*
 * Helpers for the call handlers that build signed texts, limiter keys and JSON replies, parse
 * timestamps and turn storage errors into replies.
 */
#include "service_support.hpp"

#include <charconv>

#include "body.hpp"
#include "tavoku/core/log.hpp"

namespace tavoku::registry {

std::string signed_text(std::initializer_list<std::string_view> parts) {
  std::string text;
  bool first = true;
  for (auto part : parts) {
    // Tracked by a flag and not by text.empty(), so an empty first part still gets its colon: {"",
    // "a"} gives ":a".
    if (!first) text.push_back(':');
    text.append(part);
    first = false;
  }
  return text;
}

std::string account_key(AccountId id) {
  return std::to_string(id);
}

std::optional<std::int64_t> parse_seconds(std::string_view text) {
  // Eighteen digits always fit in 64 bits, with room left to add a time window.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  // Needed for "-0", which parses to zero and so passes the test for negative values.
  if (text.front() == '+' || text.front() == '-') return std::nullopt;
  return value;
}

ApiError storage_failure(const StorageError& error) {
  TLOG(ERROR, kServiceTarget, "storage failure", {{"error", error.detail}});
  return {500, "internal server error"};
}

ApiReply ok(const nlohmann::json& body) {
  return {200, json_text(body)};
}

ApiReply ok_message(std::string_view text) {
  return ok(nlohmann::json{{"message", std::string(text)}});
}

}  // namespace tavoku::registry
