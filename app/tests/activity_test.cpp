#include "activity.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tavoku/app/command.hpp"

extern char** environ;

namespace tavoku::app {
namespace {

namespace fs = std::filesystem;
using activity::DetectedActivity;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tavoku-activity-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// --- the table ---------------------------------------------------------------

TEST(ActivityTableTest, HoldsSixtyNamesForFiftyFiveApplications) {
  const auto table = activity::known_applications();
  EXPECT_EQ(table.size(), 60u);

  std::map<std::string_view, int> keys_per_application;
  for (const auto& [key, app] : table) {
    ++keys_per_application[app.name];
    // Keys are compared with lower-cased process names: an upper-case
    // letter here would make a row unreachable.
    EXPECT_EQ(activity::lower_case(key), std::string(key)) << key;
    EXPECT_LE(key.size(), activity::longest_known_name()) << key;
  }
  EXPECT_EQ(keys_per_application.size(), 55u);
  std::set<std::string_view> shared;
  for (const auto& [name, count] : keys_per_application) {
    if (count > 1) shared.insert(name);
    EXPECT_LE(count, 2) << name;
  }
  EXPECT_EQ(shared, (std::set<std::string_view>{"Grand Theft Auto V", "Valorant", "Fortnite",
                                                "League of Legends", "OBS Studio"}));
}

TEST(ActivityTableTest, MapsExecutablesToTheirApplicationAndCategory) {
  struct Row {
    std::string_view key, name, category;
  };
  const Row rows[] = {
      {"gtav.exe", "Grand Theft Auto V", "Game"},
      {"csgo.exe", "Counter-Strike: GO", "Game"},
      {"valorant-win64-shipping.exe", "Valorant", "Game"},
      {"fortniteclient-win64-shipping.exe", "Fortnite", "Game"},
      {"javaw.exe", "Minecraft (Java)", "Game"},
      {"league of legends.exe", "League of Legends", "Game"},
      {"leagueclient.exe", "League of Legends", "Game"},
      {"apex_r5win64_retail.exe", "Apex Legends", "Game"},
      {"bg3.exe", "Baldur's Gate 3", "Game"},
      {"rimworldwin64.exe", "RimWorld", "Game"},
      {"premiere pro.exe", "Adobe Premiere Pro", "Creative"},
      {"afterfx.exe", "Adobe After Effects", "Creative"},
      {"zbrush.exe", "ZBrush", "3D Sculpting"},
      {"substancepainter.exe", "Substance Painter", "Texturing"},
      {"3dsmax.exe", "3ds Max", "3D Modeling"},
      {"cinema 4d.exe", "Cinema 4D", "3D Modeling"},
      {"houdini.exe", "Houdini", "VFX"},
      {"davinci resolve.exe", "DaVinci Resolve", "Video Editing"},
      {"obs32.exe", "OBS Studio", "Streaming"},
      {"figma.exe", "Figma", "Design"},
      {"unrealeditor.exe", "Unreal Engine", "Game Engine"},
      {"code.exe", "Visual Studio Code", "IDE"},
      {"devenv.exe", "Visual Studio", "IDE"},
      {"ableton live.exe", "Ableton Live", "DAW"},
      {"fl64.exe", "FL Studio", "DAW"},
      {"reaper.exe", "REAPER", "DAW"},
      {"slack.exe", "Slack", "Communication"},
      {"spotify.exe", "Spotify", "Music"},
  };
  const auto table = activity::known_applications();
  for (const Row& row : rows) {
    const auto hit = table.find(row.key);
    ASSERT_NE(hit, table.end()) << row.key;
    EXPECT_EQ(hit->second.name, row.name) << row.key;
    EXPECT_EQ(hit->second.category, row.category) << row.key;
  }
  for (std::string_view absent : {"code", "obs.exe", "gta5", "minecraft", "java.exe"})
    EXPECT_EQ(table.count(absent), 0u) << absent;
}

// --- names -------------------------------------------------------------------

TEST(ActivityNamesTest, LowerCasesWholeUnicodeText) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"GTA5.EXE", "gta5.exe"},
      {"League Of Legends.exe", "league of legends.exe"},
      {"", ""},
      {"ÀÉÎÕÜ.EXE", "àéîõü.exe"},
      // Sigma lower-cases by its context: final at the end of a word, but a
      // full stop between cased letters does not end the word.
      {"ΟΔΟΣ", "οδος"},
      {"ΟΔΟΣ.EXE", "οδοσ.exe"},
      // Capital I with dot above lower-cases to i and a combining dot, not
      // to a plain i.
      {"İDEA64.EXE",
       "i\xCC\x87"
       "dea64.exe"},
      // The Kelvin sign is a capital K.
      {"\xE2\x84\xAA", "k"},
      {"ＣＯＤＥ.ＥＸＥ", "ｃｏｄｅ.ｅｘｅ"},
      {"\xFFGTA5.EXE", std::nullopt},
      {"C\xC3\x28ode.exe", std::nullopt},
      {"\xED\xA0\x80.exe", std::nullopt},  // a surrogate
  };
  for (const auto& c : cases)
    EXPECT_EQ(activity::lower_case(c.in), c.out) << c.in;
}

TEST(ActivityNamesTest, TakesTheLastComponentOfEitherKindOfPath) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/usr/bin/code", "code"},
      {"Z:\\games\\GTA5.exe", "GTA5.exe"},
      {"C:\\Program Files/Riot\\League of Legends.exe", "League of Legends.exe"},
      {"javaw.exe", "javaw.exe"},
      {"/opt/app/", ""},
      {"", ""},
  };
  for (const auto& [path, base] : cases)
    EXPECT_EQ(activity::base_name(path), base) << path;
}

// --- a fake process tree -----------------------------------------------------

enum class CmdlineKind { Missing, File, Fifo, Directory };

struct FakeProcess {
  std::string folder;  // the entry's name under the root
  CmdlineKind kind = CmdlineKind::Missing;
  std::string cmdline;
  std::optional<std::string> exe;  // the executable link's target
};

FakeProcess with_cmdline(std::string folder, std::string cmdline,
                         std::optional<std::string> exe = std::nullopt) {
  return {std::move(folder), CmdlineKind::File, std::move(cmdline), std::move(exe)};
}

void build_tree(const fs::path& root, const std::vector<FakeProcess>& processes) {
  for (const auto& p : processes) {
    const fs::path dir = root / p.folder;
    fs::create_directories(dir);
    switch (p.kind) {
      case CmdlineKind::Missing:
        break;
      case CmdlineKind::File:
        std::ofstream(dir / "cmdline", std::ios::binary) << p.cmdline;
        break;
      case CmdlineKind::Fifo:
        ASSERT_EQ(::mkfifo((dir / "cmdline").c_str(), 0600), 0);
        break;
      case CmdlineKind::Directory:
        fs::create_directory(dir / "cmdline");
        break;
    }
    if (p.exe) fs::create_symlink(*p.exe, dir / "exe");
  }
}

std::string nul_joined(std::initializer_list<std::string_view> args) {
  std::string out;
  for (auto a : args) {
    out += a;
    out += '\0';
  }
  return out;
}

const DetectedActivity kGta{"Grand Theft Auto V", "Game", "gta5.exe"};
const DetectedActivity kVsCode{"Visual Studio Code", "IDE", "code.exe"};
const DetectedActivity kDiscord{"Discord", "Communication", "discord.exe"};
const DetectedActivity kSlack{"Slack", "Communication", "slack.exe"};
const DetectedActivity kRust{"Rust", "Game", "rust.exe"};
const DetectedActivity kObs64{"OBS Studio", "Streaming", "obs64.exe"};
const DetectedActivity kObs32{"OBS Studio", "Streaming", "obs32.exe"};

TEST(ActivityFakeTreeTest, ReadsNamesFromHostileTrees) {
  const std::string huge_first_argument = std::string(100'000, 'a') + "/code.exe";
  struct Case {
    std::string what;
    std::vector<FakeProcess> processes;
    std::vector<DetectedActivity> expected;
  };
  const std::vector<Case> cases = {
      {"a Windows path on the command line",
       {with_cmdline("40", nul_joined({"C:\\Games\\GTA5.EXE", "-windowed"}))},
       {kGta}},
      {"a command line without any NUL", {with_cmdline("41", "/usr/lib/obs/obs64.exe")}, {kObs64}},
      {"the executable link when there is no command line",
       {{"42", CmdlineKind::Missing, "", "/opt/Discord/Discord.exe"}},
       {kDiscord}},
      {"the command line's name before the executable's",
       {with_cmdline("43", nul_joined({"/x/slack.exe"}), "/x/spotify.exe")},
       {kSlack}},
      {"the executable's name when the command line's matches nothing",
       {with_cmdline("44", nul_joined({"electron", "--type=renderer"}), "/x/Slack.exe")},
       {kSlack}},
      {"a first argument longer than the read limit is not used",
       {with_cmdline("45", huge_first_argument + '\0')},
       {}},
      {"a first argument longer than the read limit still leaves the link",
       {with_cmdline("46", huge_first_argument + '\0', "/x/rust.exe")},
       {kRust}},
      {"only the first argument counts, however long the rest",
       {with_cmdline("47", nul_joined({"/x/rust.exe", std::string(200'000, 'b')}))},
       {kRust}},
      {"a name not in UTF-8 is skipped, the link is still tried",
       {with_cmdline("48", nul_joined({"/x/\xFF\xFEGTA5.EXE"}), "/x/gta5.exe")},
       {kGta}},
      {"a name not in UTF-8 and no link",
       {with_cmdline("49", nul_joined({"\xC3\x28ode.exe"}))},
       {}},
      {"a kernel thread: empty command line, no link", {with_cmdline("50", "")}, {}},
      {"a FIFO in place of the command line does not block",
       {{"51", CmdlineKind::Fifo, "", "/x/code.exe"}},
       {kVsCode}},
      {"a folder in place of the command line",
       {{"52", CmdlineKind::Directory, "", std::nullopt}},
       {}},
      {"a link to a folder path", {{"53", CmdlineKind::Missing, "", "/x/code.exe/"}}, {}},
      {"entries that are not process folders are ignored",
       {with_cmdline("self", nul_joined({"gta5.exe"})),
        with_cmdline("12a", nul_joined({"gta5.exe"})), with_cmdline("-3", nul_joined({"gta5.exe"})),
        with_cmdline("99999999999999999999", nul_joined({"gta5.exe"})),
        with_cmdline("0", nul_joined({"gta5.exe"}))},
       {}},
      {"names that only look alike do not match",
       {with_cmdline("60", nul_joined({"/x/code"})),
        with_cmdline("61", nul_joined({"/x/code.exe.bak"})),
        with_cmdline("62", nul_joined({"/x/ſlack.exe"})),  // long s: lower case already
        with_cmdline("63", nul_joined({"/x/İDEA64.EXE"})),
        with_cmdline("64", nul_joined({"/x/ＣＯＤＥ.ＥＸＥ"})),
        with_cmdline("65", nul_joined({"/x/ code.exe"}))},
       {}},
      {"capitals anywhere match", {with_cmdline("70", nul_joined({"Z:\\x\\cOdE.ExE"}))}, {kVsCode}},
      {"one application once, the first process in id order wins",
       {with_cmdline("10", nul_joined({"obs32.exe"})), with_cmdline("9", nul_joined({"obs64.exe"})),
        with_cmdline("100", nul_joined({"OBS64.EXE"}))},
       {kObs64}},
      {"several applications in id order",
       {with_cmdline("300", nul_joined({"gta5.exe"})), with_cmdline("20", nul_joined({"rust.exe"})),
        with_cmdline("1000", nul_joined({"gtav.exe"})),
        with_cmdline("25", nul_joined({"obs32.exe"}))},
       {kRust, kObs32, kGta}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    build_tree(root.path(), c.processes);
    EXPECT_EQ(activity::detect_running_activities(root.path()), c.expected);
  }
}

TEST(ActivityFakeTreeTest, AMissingRootGivesNothing) {
  TempDir dir;
  EXPECT_TRUE(activity::detect_running_activities(dir.path() / "absent").empty());
  EXPECT_TRUE(activity::snapshot_processes(dir.path() / "absent").empty());
}

// --- real processes ----------------------------------------------------------

// Children started for a test; killed and reaped however the test ends.
class Children {
 public:
  ~Children() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  // Starts `program` with the given argv[0] and waits (bounded) until it
  // runs that program rather than a copy of the test.
  pid_t start(const fs::path& program, const std::string& argv0) {
    std::string arg0 = argv0;
    std::string seconds = "30";
    char* argv[] = {arg0.data(), seconds.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) throw std::runtime_error("posix_spawn " + program.string() + " failed");
    pids_.push_back(pid);
    // The link changes before the new command line is in place: wait for both.
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    for (int i = 0; i < 500; ++i) {
      std::error_code ec;
      std::string first;
      std::getline(std::ifstream(proc / "cmdline", std::ios::binary), first, '\0');
      if (fs::read_symlink(proc / "exe", ec) == program && first == argv0) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("child never ran " + program.string());
  }

 private:
  std::vector<pid_t> pids_;
};

class NullEvents final : public EventSink {
 public:
  void emit(std::string_view, const Json&) override {}
};

// detect_running_activities called through the command bridge, as the page does.
Json call_detect_command() {
  AppState state("http://localhost:3000");
  const CommandTable table = build_command_table();
  Runtime runtime(1, 1);
  NullEvents events;
  Bridge bridge(state, table, runtime, events);
  std::promise<CommandResult> done;
  bridge.call("detect_running_activities", Json::object(),
              [&](const CommandResult& r) { done.set_value(r); });
  auto future = done.get_future();
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    throw std::runtime_error("detect_running_activities never answered");
  const CommandResult result = future.get();
  if (!result) throw std::runtime_error("detect_running_activities failed: " + result.error());
  return *result;
}

std::vector<Json> entries_named(const Json& list, std::string_view name) {
  std::vector<Json> out;
  for (const auto& item : list) {
    if (item.at("name") == name) out.push_back(item);
  }
  return out;
}

Json activity_json(std::string_view name, std::string_view category, std::string_view process) {
  Json j = Json::object();
  j["name"] = name;
  j["category"] = category;
  j["process_name"] = process;
  return j;
}

TEST(ActivityProcessTest, DetectsRunningProgramsByTheirExecutableNames) {
  const fs::path sleep_binary = "/bin/sleep";
  ASSERT_TRUE(fs::exists(sleep_binary));
  TempDir dir;
  const auto copy_as = [&](const std::string& name) {
    const fs::path to = dir.path() / name;
    fs::copy_file(sleep_binary, to);
    fs::permissions(to, fs::perms::owner_all);
    return to;
  };
  const fs::path gta = copy_as("GTA5.EXE");
  const fs::path obs64 = copy_as("obs64.exe");
  const fs::path obs32 = copy_as("obs32.exe");
  const fs::path code = copy_as("code");
  const fs::path javaw = copy_as("javaw.exe");
  const fs::path wine_host = copy_as("wine-preloader");

  Children children;
  const pid_t gta_pid = children.start(gta, gta.string());
  const pid_t obs64_pid = children.start(obs64, obs64.string());
  // Its command line names nothing known: found through its executable link.
  const pid_t obs32_pid = children.start(obs32, "streaming-helper");
  const pid_t code_pid = children.start(code, code.string());
  children.start(javaw, javaw.string());
  // As under Wine: the loader runs, the command line names the Windows program.
  const pid_t wine_pid = children.start(wine_host, "Z:\\games\\Code.exe");

  const Json found = call_detect_command();
  ASSERT_TRUE(found.is_array());

  EXPECT_EQ(entries_named(found, "Grand Theft Auto V"),
            std::vector<Json>{activity_json("Grand Theft Auto V", "Game", "gta5.exe")});
  EXPECT_EQ(entries_named(found, "Minecraft (Java)"),
            std::vector<Json>{activity_json("Minecraft (Java)", "Game", "javaw.exe")});
  EXPECT_EQ(entries_named(found, "Visual Studio Code"),
            std::vector<Json>{activity_json("Visual Studio Code", "IDE", "code.exe")});
  // Listed once, as the one with the lower process id (the snapshot's order).
  const char* first_obs = obs64_pid < obs32_pid ? "obs64.exe" : "obs32.exe";
  EXPECT_EQ(entries_named(found, "OBS Studio"),
            std::vector<Json>{activity_json("OBS Studio", "Streaming", first_obs)});
  // Keys in the documented order.
  for (const auto& item : found) {
    std::vector<std::string> keys;
    for (const auto& [key, _] : item.items())
      keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "category", "process_name"})) << item;
  }

  // Per process: what each one of ours is known by and what it matches.
  const auto table = activity::known_applications();
  std::map<pid_t, activity::ProcessNames> ours;
  for (auto& p : activity::snapshot_processes("/proc")) {
    for (pid_t pid : {gta_pid, obs32_pid, code_pid, wine_pid}) {
      if (p.pid == pid) ours[pid] = p;
    }
  }
  ASSERT_EQ(ours.size(), 4u);
  EXPECT_EQ(ours[gta_pid].from_command_line, "GTA5.EXE");
  EXPECT_EQ(ours[wine_pid].from_command_line, "Code.exe");
  EXPECT_EQ(ours[wine_pid].from_executable, "wine-preloader");
  EXPECT_EQ(ours[obs32_pid].from_command_line, "streaming-helper");
  EXPECT_EQ(ours[obs32_pid].from_executable, "obs32.exe");
  EXPECT_EQ(activity::match_activities({ours[obs32_pid]}, table),
            std::vector<DetectedActivity>{kObs32});
  // "code" without its extension is not Visual Studio Code.
  EXPECT_EQ(ours[code_pid].from_command_line, "code");
  EXPECT_TRUE(activity::match_activities({ours[code_pid]}, table).empty());
}

}  // namespace
}  // namespace tavoku::app
