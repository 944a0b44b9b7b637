#pragma once

// The keystore file: one identity's secret seed sealed under a password.
//
//   offset  length  field
//   0       4       magic "TVKU"
//   4       1       version 1
//   5       16      salt (random, new on every save)
//   21      12      nonce (random, new on every save)
//   33      48      ChaCha20-Poly1305 of the 32-byte seed: ciphertext, then tag
//
// The file key is Argon2id (version 19, 256 MiB, 3 passes, 4 lanes, 32
// bytes) of the password's exact UTF-8 bytes and the salt.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tavoku/core/error.hpp"
#include "tavoku/core/identity.hpp"

namespace tavoku::core::keystore {

inline constexpr std::size_t kFileSize = 81;
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::uint32_t kArgon2MemoryKib = 262144;
inline constexpr std::uint32_t kArgon2Passes = 3;
inline constexpr std::uint32_t kArgon2Lanes = 4;

// The folder that holds keystore files: TAVOKU_DATA_DIR as it stands when
// set (and valid UTF-8); else "tavoku" inside APPDATA, else inside
// USERPROFILE, else inside the user's configuration folder
// ($XDG_CONFIG_HOME or ~/.config), else inside ".". Created if missing;
// a failure to create it shows later, when a file is written.
std::filesystem::path data_dir();

// "keystore_" + hex of the first 8 bytes of the BLAKE3 hash of the account
// text after full Unicode lower-casing + ".menc".
std::string file_name(std::string_view account);

// data_dir() / file_name(account).
std::filesystem::path path_for(std::string_view account);

// Seals the identity's seed under the password and replaces the file at
// path through a temporary ".tmp" file beside it, so a failed save never
// damages an existing keystore.
Result<void> save(const Identity& identity, std::string_view password,
                  const std::filesystem::path& path);

// Opens the keystore at path. A wrong password and a damaged file are the
// same failure.
Result<Identity> load(std::string_view password, const std::filesystem::path& path);

}  // namespace tavoku::core::keystore
