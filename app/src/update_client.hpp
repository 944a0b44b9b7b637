#pragma once

// The updater: reads the feed's manifest, downloads the package beside the
// program, checks its minisign signature and puts it in the program's place,
// then starts it again with the same arguments. Every network wait is
// bounded in time and size; a package that fails any check never replaces
// the program.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "update_core.hpp"

namespace tavoku::app::update {

struct Limits {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds manifest_timeout{30'000};
  // The whole package download; a slow link gets this long and no more.
  std::chrono::milliseconds download_timeout{30 * 60'000};
  // Below this many bytes a second for this long, the download is dropped.
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};
  std::size_t max_manifest = kMaxManifestBytes;
  std::uint64_t max_package = 512ull * 1024 * 1024;
};

struct Config {
  std::string endpoint;
  PublicKey public_key;
  std::string current_version;
  // The file replaced by an install: the running program.
  std::filesystem::path program;
  std::string platform{platform_key()};
  Limits limits{};
};

// What a check found: the manifest of a newer version, or nothing.
using CheckResult = std::expected<std::optional<Manifest>, std::string>;

// Called for every chunk of the package: its length and the announced size.
using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  explicit Updater(Config config) : config_(std::move(config)) {}

  const Config& config() const { return config_; }

  // Fetches the manifest; an update when its version is newer than ours.
  CheckResult check() const;

  // Downloads `update`'s package beside the program, verifies it and
  // renames it over the program. On failure the program is untouched and
  // the text says why.
  std::expected<void, std::string> download_and_install(
      const Manifest& update, const ChunkCallback& on_chunk,
      const std::function<void()>& on_downloaded) const;

 private:
  Config config_;
};

// The built-in updater: the feed from the build settings (or
// TAVOKU_UPDATE_URL), the built-in public key and this process's program.
// Fails when no key was built in or the settings are unusable.
std::expected<Updater, std::string> builtin_updater();

// Replaces this process with `program`, run with this process's own
// arguments. Returns only on failure, with the reason.
std::string restart(const std::filesystem::path& program);

}  // namespace tavoku::app::update
