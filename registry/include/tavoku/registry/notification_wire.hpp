#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavoku/registry/storage.hpp"

// How registry processes on one PostgreSQL database pass notifications to
// each other through NOTIFY, whose payload must stay under 8000 bytes.
//
// A payload is "ORIGIN|IDS|MESSAGE": the sending process's 16 lower-case
// hex digits, the recipients' account ids in decimal separated by commas,
// and the JSON text pushed to their sockets. A message too long for that
// travels in a row of notification_bodies holding "IDS|MESSAGE", and the
// payload is "ORIGIN|#ROW". Recipients are split over as many payloads (or
// rows) as needed. Everything read back is checked: the sender may be a
// process of another version, or not ours at all.
namespace tavoku::registry::notification_wire {

// Longest payload sent (PostgreSQL refuses 8000 bytes and more).
inline constexpr std::size_t kMaxPayload = 7900;
// Longest row text sent or accepted.
inline constexpr std::size_t kMaxBody = 1024 * 1024;
inline constexpr std::size_t kOriginLength = 16;

struct Encoded {
  std::vector<std::string> payloads;  // ready for NOTIFY
  std::vector<std::string> bodies;    // each for a row, then "ORIGIN|#ROW"
};

// The payloads and rows that carry `message` to `accounts` (empty for no
// accounts, or a message longer than a row can hold).
Encoded encode(std::string_view origin, std::span<const AccountId> accounts,
               std::string_view message);

// The payload that points at row `id`.
std::string body_reference(std::string_view origin, std::int64_t id);

struct Delivery {
  std::string origin;
  std::vector<AccountId> accounts;
  std::string message;
};
struct BodyReference {
  std::string origin;
  std::int64_t id = 0;
};

// A payload read back: recipients and text, a row to fetch, or nullopt for
// anything malformed.
std::optional<std::variant<Delivery, BodyReference>> parse_payload(std::string_view payload);

// A row's text read back for the payload's origin; nullopt when malformed.
std::optional<Delivery> parse_body(std::string_view origin, std::string_view body);

}  // namespace tavoku::registry::notification_wire
