#pragma once

// The updater's pure pieces: the feed address, minisign keys and
// signatures, version ordering, the manifest and the progress arithmetic.
// Nothing here touches the network or the disk.

#include <sodium.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavoku/app/json.hpp"
#include "tavoku/core/bytes.hpp"

namespace tavoku::app::update {

// The raw-file address of updates/update.json on branch main of `repository`
// ("group/project") on a GitLab-style host.
std::string feed_address(std::string_view host, std::string_view repository);

// An address the updater may fetch from: https anywhere, plain http only on
// this machine (the tests' feed). nullopt when acceptable, else why not.
std::optional<std::string> address_refusal(std::string_view url);

// The manifest names the package for this platform under this key.
std::string_view platform_key();

// ---- minisign ------------------------------------------------------------

inline constexpr std::size_t kKeyIdSize = 8;

struct PublicKey {
  std::array<std::uint8_t, kKeyIdSize> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The base64 text of a whole minisign public-key file (comment line and key
// line), as the build setting holds it.
std::expected<PublicKey, std::string> parse_public_key_setting(std::string_view base64_file);
// The key line alone ("RW..."), as `minisign -P` takes it.
std::expected<PublicKey, std::string> parse_public_key_line(std::string_view line);

struct Signature {
  std::array<std::uint8_t, kKeyIdSize> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a .minisig file. Only the prehashed form ("ED", BLAKE2b-512 of
// the file, signed) is accepted: it is what minisign writes by default, and
// the legacy form would need the whole package in memory.
std::expected<Signature, std::string> parse_signature(std::string_view minisig_text);

// Incremental BLAKE2b-512, the hash a prehashed signature covers.
class FileHash {
 public:
  FileHash();
  void update(core::ByteView chunk);
  std::array<std::uint8_t, 64> finish();

 private:
  crypto_generichash_blake2b_state state_{};
};

// Checks key id, the signature over `file_hash` and the global signature
// over the trusted comment. nullopt when all hold, else the reason.
std::optional<std::string> verify(const PublicKey& key, const Signature& signature,
                                  const std::array<std::uint8_t, 64>& file_hash);

// ---- versions ------------------------------------------------------------

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers

  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

// Semantic versioning 2.0.0: MAJOR.MINOR.PATCH[-prerelease][+build]; build
// metadata is accepted and ignored for ordering.
std::optional<Version> parse_version(std::string_view text);

// ---- manifest ------------------------------------------------------------

// The feed's manifest is read only up to this size.
inline constexpr std::size_t kMaxManifestBytes = 64 * 1024;

struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the package for this platform
  std::string signature;  // its .minisig file, base64
};

std::expected<Manifest, std::string> parse_manifest(std::string_view text,
                                                    std::string_view platform);

// ---- progress ------------------------------------------------------------

// downloaded / total * 100 in double precision, truncated and clamped to
// 0 .. 2^32-1 (not-a-number gives 0); 0 when the total is unknown.
std::uint32_t progress_percent(std::uint64_t downloaded, std::optional<std::uint64_t> total);
Json progress_payload(std::uint64_t downloaded, std::optional<std::uint64_t> total);

}  // namespace tavoku::app::update
