#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavoku/core/identity.hpp"

namespace tavoku::app {

inline constexpr const char* kLogFilterVariable = "TAVOKU_LOG";
inline constexpr const char* kRegistryVariable = "TAVOKU_REGISTRY_URL";

// Installs the process-wide log pipeline: TAVOKU_LOG's directives plus the
// fixed ones, a console on `console` (coloured unless NO_COLOR is set and
// not empty) and the in-memory debug log. Returns the failure message
// ("failed to set global default subscriber") when it cannot.
std::optional<std::string> install_logging(std::FILE* console);

// TAVOKU_REGISTRY_URL when set and valid UTF-8, else the built-in address
// (the TAVOKU_DEFAULT_REGISTRY build setting).
std::string resolve_registry_url();

// Why the registry at this address may not be used (nullopt when it may):
// it must be https, or plain http to this machine (127.0.0.0/8, ::1,
// localhost), so that codes, storage keys and signatures never cross a
// network in the clear.
std::optional<std::string> registry_address_refusal(std::string_view url);

// The folder of one identity's message store: base / "users" / hex key /
// "messages.db". The base is TAVOKU_DATA_DIR made canonical when usable,
// else the local application-data folder / "tavoku". The user folder is
// created; a failure is logged and surfaces when the store opens.
std::filesystem::path user_store_path(const core::PublicKey& public_key);

}  // namespace tavoku::app
