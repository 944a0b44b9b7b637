// Which well-known applications are running, for the page's activity
// display.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/ucasemap.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <memory>

#include "activity.hpp"
#include "tavoku/app/command.hpp"
#include "tavoku/core/utf8.hpp"

namespace tavoku::app {
namespace activity {
namespace {

struct Row {
  std::string_view executable;
  std::string_view name;
  std::string_view category;
};

constexpr std::array<Row, 60> kRows = {{
    {"gta5.exe", "Grand Theft Auto V", "Game"},
    {"gtav.exe", "Grand Theft Auto V", "Game"},
    {"rdr2.exe", "Red Dead Redemption 2", "Game"},
    {"csgo.exe", "Counter-Strike: GO", "Game"},
    {"cs2.exe", "Counter-Strike 2", "Game"},
    {"valorant.exe", "Valorant", "Game"},
    {"valorant-win64-shipping.exe", "Valorant", "Game"},
    {"fortnite.exe", "Fortnite", "Game"},
    {"fortniteclient-win64-shipping.exe", "Fortnite", "Game"},
    {"minecraft.exe", "Minecraft", "Game"},
    {"javaw.exe", "Minecraft (Java)", "Game"},
    {"leagueclient.exe", "League of Legends", "Game"},
    {"league of legends.exe", "League of Legends", "Game"},
    {"overwatch.exe", "Overwatch 2", "Game"},
    {"dota2.exe", "Dota 2", "Game"},
    {"apex_r5win64_retail.exe", "Apex Legends", "Game"},
    {"eldenring.exe", "Elden Ring", "Game"},
    {"bg3.exe", "Baldur's Gate 3", "Game"},
    {"cyberpunk2077.exe", "Cyberpunk 2077", "Game"},
    {"hogwartslegacy.exe", "Hogwarts Legacy", "Game"},
    {"starfield.exe", "Starfield", "Game"},
    {"palworld-win64-shipping.exe", "Palworld", "Game"},
    {"destiny2.exe", "Destiny 2", "Game"},
    {"rust.exe", "Rust", "Game"},
    {"pubg.exe", "PUBG", "Game"},
    {"helldivers2.exe", "Helldivers 2", "Game"},
    {"terraria.exe", "Terraria", "Game"},
    {"factorio.exe", "Factorio", "Game"},
    {"rimworldwin64.exe", "RimWorld", "Game"},
    {"photoshop.exe", "Adobe Photoshop", "Creative"},
    {"illustrator.exe", "Adobe Illustrator", "Creative"},
    {"premiere pro.exe", "Adobe Premiere Pro", "Creative"},
    {"afterfx.exe", "Adobe After Effects", "Creative"},
    {"blender.exe", "Blender", "3D Modeling"},
    {"zbrush.exe", "ZBrush", "3D Sculpting"},
    {"substancepainter.exe", "Substance Painter", "Texturing"},
    {"maya.exe", "Autodesk Maya", "3D Modeling"},
    {"3dsmax.exe", "3ds Max", "3D Modeling"},
    {"cinema 4d.exe", "Cinema 4D", "3D Modeling"},
    {"houdini.exe", "Houdini", "VFX"},
    {"davinci resolve.exe", "DaVinci Resolve", "Video Editing"},
    {"obs64.exe", "OBS Studio", "Streaming"},
    {"obs32.exe", "OBS Studio", "Streaming"},
    {"figma.exe", "Figma", "Design"},
    {"unrealeditor.exe", "Unreal Engine", "Game Engine"},
    {"unity.exe", "Unity", "Game Engine"},
    {"godot.exe", "Godot", "Game Engine"},
    {"code.exe", "Visual Studio Code", "IDE"},
    {"devenv.exe", "Visual Studio", "IDE"},
    {"rider64.exe", "JetBrains Rider", "IDE"},
    {"idea64.exe", "IntelliJ IDEA", "IDE"},
    {"webstorm64.exe", "WebStorm", "IDE"},
    {"pycharm64.exe", "PyCharm", "IDE"},
    {"clion64.exe", "CLion", "IDE"},
    {"ableton live.exe", "Ableton Live", "DAW"},
    {"fl64.exe", "FL Studio", "DAW"},
    {"reaper.exe", "REAPER", "DAW"},
    {"discord.exe", "Discord", "Communication"},
    {"slack.exe", "Slack", "Communication"},
    {"spotify.exe", "Spotify", "Music"},
}};

constexpr std::size_t kLongestName = [] {
  std::size_t longest = 0;
  for (const Row& row : kRows)
    longest = std::max(longest, row.executable.size());
  return longest;
}();

// Lower-casing can shrink UTF-8 text: the Kelvin sign (three bytes) becomes
// "k". Nothing shrinks by more than three to one, so a name longer than this
// (with a margin) cannot lower-case to any key and is not worth converting.
constexpr std::size_t kLongestUsefulRawName = 4 * kLongestName;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

std::optional<long> parse_pid(std::string_view name) {
  if (name.empty() || name.size() > 10) return std::nullopt;
  long pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::optional<std::string> name_of_path(std::string_view path) {
  const std::string_view base = base_name(path);
  if (base.empty()) return std::nullopt;
  return std::string(base);
}

// Reads up to kMaxCommandLineBytes of <pid>/cmdline and returns its first
// argument. Only a regular file is read, and without blocking, so a fake
// tree's FIFO or folder in its place is simply skipped.
std::optional<std::string> first_argument(int dir_fd, const std::string& pid_name) {
  const std::string path = pid_name + "/cmdline";
  const Fd file(::openat(dir_fd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  const int fd = file.get();
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;

  std::string buffer(kMaxCommandLineBytes, '\0');
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  buffer.resize(filled);
  const std::size_t nul = buffer.find('\0');
  // A first argument still running at the read limit is cut short; its
  // last component would be a wrong name.
  if (nul == std::string::npos && filled == kMaxCommandLineBytes) return std::nullopt;
  return name_of_path(std::string_view(buffer).substr(0, nul));
}

std::optional<std::string> executable_name(int dir_fd, const std::string& pid_name) {
  const std::string path = pid_name + "/exe";
  std::array<char, PATH_MAX> target{};
  const ssize_t n = ::readlinkat(dir_fd, path.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  return name_of_path(std::string_view(target.data(), static_cast<std::size_t>(n)));
}

}  // namespace

ApplicationTable known_applications() {
  ApplicationTable table;
  table.reserve(kRows.size());
  for (const Row& row : kRows)
    table.emplace(row.executable, KnownApplication{row.name, row.category});
  return table;
}

std::size_t longest_known_name() {
  return kLongestName;
}

std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> lower_case(std::string_view utf8) {
  if (!core::is_valid_utf8(utf8) || utf8.size() > INT32_MAX / 3) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: a process name has no language, and Turkish or
  // Lithuanian rules would make the result depend on the user's settings.
  const std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                                 &ucasemap_close);
  if (U_FAILURE(status)) return std::nullopt;
  // Lower-casing grows UTF-8 text by far less than three to one, so the
  // first attempt fits; ICU's reported size covers being wrong about that.
  std::string out(utf8.size() * 3 + 1, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                           utf8.data(), static_cast<int32_t>(utf8.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && n > 0) {
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    if (U_FAILURE(status) || n < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

std::vector<ProcessNames> snapshot_processes(const std::filesystem::path& proc_root) {
  std::vector<ProcessNames> out;
  const std::unique_ptr<DIR, DirCloser> dir(::opendir(proc_root.c_str()));
  if (!dir) return out;
  const int dir_fd = ::dirfd(dir.get());

  std::vector<std::pair<long, std::string>> pids;
  while (pids.size() < kMaxProcesses) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    if (const auto pid = parse_pid(entry->d_name)) pids.emplace_back(*pid, entry->d_name);
  }
  std::sort(pids.begin(), pids.end());

  out.reserve(pids.size());
  for (const auto& [pid, pid_name] : pids) {
    ProcessNames names{pid, first_argument(dir_fd, pid_name), executable_name(dir_fd, pid_name)};
    // Gone, a kernel thread, or another user's process we may not look at.
    if (!names.from_command_line && !names.from_executable) continue;
    out.push_back(std::move(names));
  }
  return out;
}

std::vector<DetectedActivity> match_activities(const std::vector<ProcessNames>& processes,
                                               const ApplicationTable& table) {
  std::vector<DetectedActivity> out;
  for (const ProcessNames& process : processes) {
    for (const auto* candidate : {&process.from_command_line, &process.from_executable}) {
      if (!*candidate || (*candidate)->size() > kLongestUsefulRawName) continue;
      const std::optional<std::string> lowered = lower_case(**candidate);
      if (!lowered || lowered->size() > kLongestName) continue;
      const auto hit = table.find(*lowered);
      if (hit == table.end()) continue;
      const bool listed = std::any_of(out.begin(), out.end(), [&](const DetectedActivity& a) {
        return a.name == hit->second.name;
      });
      if (!listed) {
        out.push_back({std::string(hit->second.name), std::string(hit->second.category),
                       std::string(hit->first)});
      }
      break;  // the process is accounted for by its first name that matched
    }
  }
  return out;
}

std::vector<DetectedActivity> detect_running_activities(const std::filesystem::path& proc_root) {
  return match_activities(snapshot_processes(proc_root), known_applications());
}

}  // namespace activity

namespace {

CommandResult detect_running_activities(CommandContext&, const Json&) {
  Json out = Json::array();
  for (const auto& found : activity::detect_running_activities()) {
    Json item = Json::object();
    item["name"] = found.name;
    item["category"] = found.category;
    item["process_name"] = found.process_name;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

void add_activity_commands(CommandTable& table) {
  table.add({"detect_running_activities", {}, SyncHandler(detect_running_activities)});
}

}  // namespace tavoku::app
