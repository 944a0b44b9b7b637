#pragma once

// Naming the well-known applications running on this machine, for the
// page's activity display: a fixed table from executable name to
// application, and a process snapshot read from a /proc-style folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavoku::app::activity {

struct KnownApplication {
  std::string_view name;
  std::string_view category;
};

// Lower-case executable name → application. Several names may share one
// application.
using ApplicationTable = std::unordered_map<std::string_view, KnownApplication>;

ApplicationTable known_applications();

// Length in bytes of the longest executable name in the table.
std::size_t longest_known_name();

struct DetectedActivity {
  std::string name;
  std::string category;
  std::string process_name;  // lower-cased; equal to the table key that matched

  bool operator==(const DetectedActivity&) const = default;
};

// The names one process can be known by: the last path component of its
// first command-line argument, then that of its executable link. Either is
// absent when it could not be read.
struct ProcessNames {
  long pid = 0;
  std::optional<std::string> from_command_line;
  std::optional<std::string> from_executable;
};

// At most this many bytes of a command line are read; a first argument that
// does not end within them is not used.
inline constexpr std::size_t kMaxCommandLineBytes = 4096;
// At most this many process folders are taken from one snapshot (the
// kernel's own ceiling on process ids).
inline constexpr std::size_t kMaxProcesses = 4'194'304;

// The last component of a path written with '/' or '\' separators.
std::string_view base_name(std::string_view path);

// Full Unicode lower-casing (root locale) of UTF-8 text; nullopt when the
// text is not well-formed UTF-8.
std::optional<std::string> lower_case(std::string_view utf8);

// Every process folder (a name of decimal digits) under proc_root, in
// ascending process id. Processes that vanish or cannot be read while the
// snapshot is taken keep only what could be read, or are left out; the scan
// itself never fails.
std::vector<ProcessNames> snapshot_processes(const std::filesystem::path& proc_root);

// Matches each process against the table, in snapshot order; the command
// line's name is tried before the executable's. Each application appears
// once, with the first process that matched it.
std::vector<DetectedActivity> match_activities(const std::vector<ProcessNames>& processes,
                                               const ApplicationTable& table);

std::vector<DetectedActivity> detect_running_activities(
    const std::filesystem::path& proc_root = "/proc");

}  // namespace tavoku::app::activity
