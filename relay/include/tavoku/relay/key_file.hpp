#pragma once

#include <expected>
#include <string>

#include "tavoku/core/secret.hpp"

namespace tavoku::relay {

// The relay's Ed25519 seed as 64 hex characters and a newline, in a file
// only its owner may read. Created (0600, never over an existing file) with
// a fresh random seed when path does not exist. A file that the group or
// others may read is refused, except one holding the public development
// key, which is no secret. Errors are texts for the operator.
std::expected<core::SecretBytes<32>, std::string> load_or_create_key(const std::string& path);

// The peer id of relay/development-key.hex, public on purpose.
inline constexpr const char* kDevelopmentPeerId =
    "12D3KooWGj3c82jxWJRmVUWHgehJ1kzYND3Cwid4BpUx4qjbMJxB";

}  // namespace tavoku::relay
