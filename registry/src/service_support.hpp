#pragma once

// Small pieces shared by the service's call handlers.

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tavoku/registry/api.hpp"
#include "tavoku/registry/storage.hpp"

namespace tavoku::registry {

inline constexpr const char* kServiceTarget = "tavoku_registry::service";

// The refusal of a code (or a sign-up attempt) past the hourly limits.
inline constexpr std::string_view kTooManyCodesText =
    "rate limit exceeded: too many codes asked for";

// The parts joined by ":" — the form of every signed text.
std::string signed_text(std::initializer_list<std::string_view> parts);

// The key under which per-account limits count an account.
std::string account_key(AccountId id);

// Decimal Unix seconds: digits only, at most 18 of them.
std::optional<std::int64_t> parse_seconds(std::string_view text);

// A 500 reply for a storage failure, logged with the backend's description.
ApiError storage_failure(const StorageError& error);

// 200 with a JSON body.
ApiReply ok(const nlohmann::json& body);
// 200 with {"message": text}.
ApiReply ok_message(std::string_view text);

}  // namespace tavoku::registry
