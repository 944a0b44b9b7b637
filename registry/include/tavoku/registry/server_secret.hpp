#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tavoku/core/bytes.hpp"
#include "tavoku/core/secret.hpp"

namespace tavoku::registry {

// The server's own 32-byte secret, kept in a file beside the database (mode
// 0600) and never in it. From it come the key that seals each account's
// storage key at rest and the key of the hash under which verification codes
// are stored, so a copy of the database alone reveals neither.
class ServerSecret {
 public:
  // Reads the secret from `path` (64 hex characters), or creates the file
  // (mode 0600) with a new random secret when it does not exist. A file that
  // group or others may read is refused, its text naming the fix. The error
  // describes the problem for the operator and never contains the secret.
  static std::expected<ServerSecret, std::string> load_or_create(const std::string& path);
  // A secret from given bytes, for tests.
  static ServerSecret from_bytes(const core::SecretBytes<32>& secret);

  // Seals a storage key for the account of `username_key` (the folded user
  // name): a random nonce, then ciphertext and tag.
  core::Bytes seal_storage_key(std::string_view username_key,
                               const core::SecretBytes<32>& storage_key) const;
  // The storage key, or nullopt when the sealed bytes were not made by this
  // secret for this account.
  std::optional<core::SecretBytes<32>> open_storage_key(std::string_view username_key,
                                                        core::ByteView sealed) const;

  // The keyed hash under which a code for (purpose, address) is stored.
  core::ByteArray<32> code_hash(std::string_view purpose, std::string_view address,
                                std::string_view code) const;

 private:
  ServerSecret() = default;
  core::SecretBytes<32> seal_key_;
  core::SecretBytes<32> code_key_;
};

}  // namespace tavoku::registry
