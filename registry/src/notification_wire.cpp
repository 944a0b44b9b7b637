/*
 * Turns a message for a list of accounts into bounded texts and reads such texts back. `encode`
 * packs ids greedily into as many payloads as needed, each repeating the whole message; a message
 * too long for a payload becomes bodies without the origin, and `body_reference` builds the short
 * payload that names a body by id. `parse_payload` tells the two forms apart by the character
 * after the origin. Malformed text is refused as a whole, never returned as a partial delivery.
 */
#include "tavoku/registry/notification_wire.hpp"

#include <charconv>

namespace tavoku::registry::notification_wire {
namespace {

// Account ids are positive and at most 19 digits.
constexpr std::size_t kMaxIdDigits = 19;

bool is_origin(std::string_view text) {
  if (text.size() != kOriginLength) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The digit loop keeps out a minus sign, which `from_chars` would accept. Nineteen digits can
// still overflow, so 9999999999999999999 fails with a range error; "0" fails the last test, and
// "007" reads as 7.
std::optional<std::int64_t> parse_id(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdDigits) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

// "IDS|MESSAGE" read back.
std::optional<Delivery> parse_ids_and_message(std::string_view origin, std::string_view text) {
  // The first bar ends the ids, so the message may hold bars of its own.
  const auto bar = text.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  Delivery delivery;
  delivery.origin = origin;
  delivery.message = text.substr(bar + 1);
  if (delivery.message.empty()) return std::nullopt;
  std::string_view ids = text.substr(0, bar);
  // "12,7|hi" gives 12, then 7, where the missing comma ends the loop. An empty piece, as in
  // "12,,7|hi" or "|hi", fails in `parse_id`.
  while (true) {
    const auto comma = ids.find(',');
    const auto id = parse_id(ids.substr(0, comma));
    if (!id) return std::nullopt;
    delivery.accounts.push_back(*id);
    if (comma == std::string_view::npos) break;
    ids.remove_prefix(comma + 1);
  }
  return delivery;
}

// Splits `accounts` into "IDS|MESSAGE" texts of at most `budget` bytes
// after `prefix`; empty when not even one id fits.
std::vector<std::string> pack(std::string_view prefix, std::span<const AccountId> accounts,
                              std::string_view message, std::size_t budget) {
  std::vector<std::string> out;
  const std::size_t fixed = prefix.size() + 1 + message.size();
  // Room is asked for the longest id, whatever the real ones are, so a text started below can take
  // its first id without a check.
  if (fixed + kMaxIdDigits > budget) return out;
  std::string ids;
  auto flush = [&] {
    std::string text;
    text.reserve(fixed + ids.size());
    text.append(prefix).append(ids).append("|").append(message);
    out.push_back(std::move(text));
    ids.clear();
  };
  for (const auto account : accounts) {
    const auto id = std::to_string(account);
    if (!ids.empty() && fixed + ids.size() + 1 + id.size() > budget) flush();
    if (!ids.empty()) ids.push_back(',');
    ids.append(id);
  }
  if (!ids.empty()) flush();
  return out;
}

}  // namespace

Encoded encode(std::string_view origin, std::span<const AccountId> accounts,
               std::string_view message) {
  Encoded encoded;
  if (accounts.empty() || message.empty()) return encoded;
  const std::string prefix = std::string(origin) + "|";
  encoded.payloads = pack(prefix, accounts, message, kMaxPayload);
  // When this comes back empty too, the message fits neither size and both lists stay empty.
  if (encoded.payloads.empty()) encoded.bodies = pack("", accounts, message, kMaxBody);
  return encoded;
}

std::string body_reference(std::string_view origin, std::int64_t id) {
  return std::string(origin) + "|#" + std::to_string(id);
}

std::optional<std::variant<Delivery, BodyReference>> parse_payload(std::string_view payload) {
  if (payload.size() > kMaxPayload + 100) return std::nullopt;
  const auto origin = payload.substr(0, kOriginLength);
  // The length test must come before the index. A payload shorter than an origin has already
  // failed `is_origin`.
  if (!is_origin(origin) || payload.size() < kOriginLength + 2 || payload[kOriginLength] != '|') {
    return std::nullopt;
  }
  const auto rest = payload.substr(kOriginLength + 1);
  // A list of ids starts with a digit, so '#' here can only mean a reference.
  if (rest.starts_with('#')) {
    const auto id = parse_id(rest.substr(1));
    if (!id) return std::nullopt;
    return BodyReference{std::string(origin), *id};
  }
  auto delivery = parse_ids_and_message(origin, rest);
  if (!delivery) return std::nullopt;
  return std::move(*delivery);
}

std::optional<Delivery> parse_body(std::string_view origin, std::string_view body) {
  if (body.size() > kMaxBody) return std::nullopt;
  return parse_ids_and_message(origin, body);
}

}  // namespace tavoku::registry::notification_wire
