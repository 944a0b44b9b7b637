/*
 * Checks the logging code layer by layer: the text made from a message and its fields, the clock,
 * the ring of recent entries, the level filter, the console line, and last the process-wide
 * logger. The earlier tests build their own filter, ring or sink and call it directly. The last
 * one goes through TLOG and the installed logger, which the whole process shares, so it clears the
 * two lists before it counts.
 */
#include "tavoku/core/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "log_capture.hpp"
#include "tavoku/core/debug_log.hpp"

namespace tavoku::core::log {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

TEST(LogFormatTest, MessageIsFollowedByFieldsInOrder) {
  const Field fields[] = {{"peer_id", "12D3KooW"}, {"count", 3}};
  EXPECT_EQ(format_message("x", fields), R"(x peer_id="12D3KooW" count=3)");
  // No leading space while the text is still empty.
  EXPECT_EQ(format_message("", fields), R"(peer_id="12D3KooW" count=3)");
  EXPECT_EQ(format_message("only a message", {}), "only a message");
}

TEST(LogFormatTest, ValuesRenderByType) {
  const std::string owned = "line\nbreak \"quoted\"";
  // Strings are quoted and escaped, while a Display value is written bare. 2.0 keeps its decimal
  // part, so it cannot be taken for the integer 2, and the largest 64-bit unsigned value must not
  // turn negative.
  const Field fields[] = {
      {"text", owned},
      {"neg", -5},
      {"big", std::uint64_t{18446744073709551615u}},
      {"yes", true},
      {"no", false},
      {"ratio", 1.5},
      {"whole", 2.0},
      {"addr", Display{"/ip4/1.2.3.4/tcp/1"}},
      {"empty", ""},
  };
  EXPECT_EQ(format_message("m", fields),
            "m text=\"line\\nbreak \\\"quoted\\\"\" neg=-5 big=18446744073709551615 yes=true "
            "no=false ratio=1.5 whole=2.0 addr=/ip4/1.2.3.4/tcp/1 empty=\"\"");
}

TEST(LogFormatTest, ClockIsLocalTimeWithMilliseconds) {
  const char* old_tz = std::getenv("TZ");
  // Copied, because the pointer may be invalid once setenv has run; later old_tz only tells
  // whether the variable was set.
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC", 1);
  // The C library may go on using the old zone until tzset is called, so each change of TZ is
  // followed by one.
  tzset();
  // 2023-11-14 14:03:07.123 UTC
  const system_clock::time_point t{milliseconds(1699970587123)};
  EXPECT_EQ(format_clock(t), "14:03:07.123");
  EXPECT_EQ(format_clock(system_clock::time_point{milliseconds(1699970587005)}), "14:03:07.005");
  // POSIX zone strings count hours west of UTC, so the minus sign means east: 14:03:07 plus 5:30
  // is 19:33:07.
  setenv("TZ", "IST-5:30", 1);  // five and a half hours east, no zone database needed
  tzset();
  EXPECT_EQ(format_clock(t), "19:33:07.123");
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// The message and fields come in as views, so the caller's storage must outlive the use of the
// event.
Event event_at(Level level, std::string_view message, std::span<const Field> fields = {}) {
  return Event{level, "tavoku_core::messaging", message, fields,
               system_clock::time_point{milliseconds(1699970587123)}};
}

TEST(DebugLogTest, KeepsTheLast500OldestFirst) {
  DebugLogRing ring;
  DebugLogSink sink(ring);
  // 501 events go into 500 places, so n=0 is dropped and index i holds n = i + 1, up to 500 at
  // index 499.
  for (int i = 0; i < 501; ++i) {
    const Field fields[] = {{"n", i}};
    sink.write(event_at(Level::Info, "event", fields));
  }
  auto entries = ring.snapshot();
  ASSERT_EQ(entries.size(), 500u);
  EXPECT_EQ(entries.front().message, "event n=1");
  EXPECT_EQ(entries.back().message, "event n=500");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ASSERT_EQ(entries[i].message, "event n=" + std::to_string(i + 1));
  }
  EXPECT_EQ(entries.back().level, "INFO");
  EXPECT_EQ(entries.back().target, "tavoku_core::messaging");
  EXPECT_TRUE(std::regex_match(entries.back().timestamp, std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d)")))
      << entries.back().timestamp;

  // Cleared after it has overflowed: the next entries must again start at index 0, in order.
  ring.clear();
  EXPECT_TRUE(ring.snapshot().empty());
  sink.write(event_at(Level::Warn, "after clear"));
  sink.write(event_at(Level::Error, "and again"));
  entries = ring.snapshot();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "after clear");
  EXPECT_EQ(entries[0].level, "WARN");
  EXPECT_EQ(entries[1].message, "and again");
  EXPECT_EQ(entries[1].level, "ERROR");
}

struct FilterCase {
  Level level;
  std::string_view target;
  bool enabled;
};

TEST(LogFilterTest, ProgramFilterLetsOwnDebugAndNetworkInfoThrough) {
  // The longest directive that is a prefix of the target decides. tavoku also matches
  // tavoku_core::storage by its plain text, but for tavoku_p2p::swarm the longer tavoku_p2p=info
  // wins, so Debug is refused there.
  const std::string_view fixed[] = {"tavoku=debug", "tavoku_p2p=info", "tavoku_p2p::mdns=debug"};
  std::vector<std::string> ignored;
  auto filter = build_filter(nullptr, fixed, &ignored);
  ASSERT_TRUE(filter.has_value());
  EXPECT_TRUE(ignored.empty());
  const FilterCase cases[] = {
      {Level::Debug, "tavoku_desktop", true},
      {Level::Trace, "tavoku_desktop", false},
      {Level::Debug, "tavoku_core::storage", true},
      {Level::Debug, "tavoku_p2p::swarm", false},
      {Level::Info, "tavoku_p2p::swarm", true},
      {Level::Debug, "tavoku_p2p::mdns", true},
      {Level::Trace, "tavoku_p2p::mdns", false},
      {Level::Warn, "somebody_else", false},  // default is error only
      {Level::Error, "somebody_else", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled)
        << level_name(c.level) << " " << c.target;
  }
}

TEST(LogFilterTest, EnvironmentDirectivesAddToTheFixedOnes) {
  const std::string_view fixed[] = {"tavoku=debug"};
  std::vector<std::string> ignored;
  // Spaces around an item are trimmed, the level may be in capitals, and the empty item between
  // two commas is skipped without being reported. The fixed directives are added after these, so
  // tavoku=debug replaces tavoku=off.
  auto filter =
      build_filter(" warn , tavoku_core::storage=TRACE,bad=level,a b,,tavoku=off", fixed, &ignored);
  ASSERT_TRUE(filter.has_value());
  EXPECT_EQ(ignored, (std::vector<std::string>{"bad=level", "a b"}));
  const FilterCase cases[] = {
      {Level::Warn, "other", true},  // bare level: the default
      {Level::Info, "other", false},
      {Level::Trace, "tavoku_core::storage", true},  // more specific than tavoku
      {Level::Debug, "tavoku_desktop", true},        // fixed tavoku=debug replaced tavoku=off
      {Level::Trace, "tavoku_desktop", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled)
        << level_name(c.level) << " " << c.target;
  }

  // Nothing usable in the variable: errors only, plus the fixed directives.
  auto fallback = build_filter("nonsense=1", fixed, nullptr);
  ASSERT_TRUE(fallback.has_value());
  EXPECT_TRUE(fallback->enabled(Level::Error, "other"));
  EXPECT_FALSE(fallback->enabled(Level::Warn, "other"));

  // A bad fixed directive makes the whole build fail, while a bad one from the user is just
  // skipped.
  const std::string_view broken[] = {"tavoku=loud"};
  EXPECT_FALSE(build_filter(nullptr, broken, nullptr).has_value());
}

TEST(LogFilterTest, FixedDirectivesOverrideTheUserOnTheirOwnTargets) {
  const std::string_view fixed[] = {"tavoku=debug", "tavoku_p2p=info", "tavoku_p2p::mdns=debug"};
  struct Case {
    const char* user;
    Level level;
    std::string_view target;
    bool enabled;
  };
  // An equal target is overwritten by the fixed level; a longer one is a separate entry. So with
  // tavoku_p2p::swarm=warn the user silences Info for swarm, while kad still falls to the fixed
  // tavoku_p2p=info.
  const Case cases[] = {
      // The same target as a fixed directive: the fixed level holds, up or down.
      {"tavoku_p2p=trace", Level::Debug, "tavoku_p2p::swarm", false},
      {"tavoku_p2p=trace", Level::Info, "tavoku_p2p::swarm", true},
      {"tavoku_p2p=off", Level::Info, "tavoku_p2p::swarm", true},
      {"tavoku_p2p::mdns=error", Level::Debug, "tavoku_p2p::mdns", true},
      {"tavoku_p2p::mdns=trace", Level::Trace, "tavoku_p2p::mdns", false},
      {"tavoku=off", Level::Debug, "tavoku_desktop", true},
      {"tavoku", Level::Trace, "tavoku_desktop", false},  // a bare target is "trace"
      {" tavoku_p2p = TRACE ", Level::Debug, "tavoku_p2p::swarm", false},
      // A more specific user target is matched first and keeps its level.
      {"tavoku_core::node=trace", Level::Trace, "tavoku_core::node", true},
      {"tavoku_core::node=trace", Level::Trace, "tavoku_core::storage", false},
      {"tavoku_p2p::swarm=warn", Level::Info, "tavoku_p2p::swarm", false},
      {"tavoku_p2p::swarm=warn", Level::Info, "tavoku_p2p::kad", true},
      {"tavoku_p2p::mdns::probe=off", Level::Error, "tavoku_p2p::mdns::probe", false},
      // A bare level is the default for targets no directive names.
      {"warn,tavoku_p2p=trace", Level::Warn, "hickory", true},
      {"warn,tavoku_p2p=trace", Level::Info, "hickory", false},
      {"warn,tavoku_p2p=trace", Level::Debug, "tavoku_p2p::swarm", false},
      {"trace", Level::Trace, "tavoku_desktop", false},
  };
  for (const auto& c : cases) {
    auto filter = build_filter(c.user, fixed, nullptr);
    ASSERT_TRUE(filter.has_value()) << c.user;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled)
        << '"' << c.user << "\" " << level_name(c.level) << " " << c.target;
  }
}

TEST(LogFilterTest, TargetOnlyDirectiveAndOff) {
  // A Filter built by hand has no default level, so even an Error for an unrelated target is
  // refused; build_filter is what adds the error default.
  Filter filter;
  EXPECT_TRUE(filter.add_directive("tavoku_core"));
  EXPECT_TRUE(filter.add_directive("tavoku_core::noisy=off"));
  EXPECT_FALSE(filter.add_directive("=debug"));
  EXPECT_TRUE(filter.enabled(Level::Trace, "tavoku_core::storage"));
  EXPECT_FALSE(filter.enabled(Level::Error, "tavoku_core::noisy"));
  EXPECT_FALSE(filter.enabled(Level::Error, "unrelated"));
}

TEST(ConsoleSinkTest, ColourOnlyWhenAsked) {
  const Field fields[] = {{"peer", "ab"}};
  const Event e = event_at(Level::Warn, "careful", fields);
  ConsoleSink plain(stdout, false);
  const std::string line = plain.format(e);
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  // The two spaces before WARN are part of the format. The time is in UTC with six decimals,
  // unlike the local clock of the debug log.
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN tavoku_core::messaging: )"
                       R"(careful peer="ab")")))
      << line;
  ConsoleSink coloured(stdout, true);
  const std::string colour_line = coloured.format(e);
  // 33 switches to yellow and 0 resets, so the colour covers the level alone.
  EXPECT_NE(colour_line.find("\x1b[33mWARN\x1b[0m"), std::string::npos) << colour_line;
  EXPECT_NE(colour_line.find("careful peer=\"ab\""), std::string::npos);
}

TEST(GlobalLoggerTest, InstallsOnceAndFiltersBeforeEvaluatingFields) {
  // Must come first: if the install on the next line succeeded, the empty logger would take the
  // place and get would abort later.
  auto& capture = testing_support::LogCapture::get();  // installs the process-wide logger
  EXPECT_FALSE(install(std::make_unique<Logger>(Filter{}, std::vector<std::unique_ptr<Sink>>{})));
  capture.clear();
  debug_log().clear();

  int evaluated = 0;
  auto costly = [&] {
    ++evaluated;
    return std::string("v");
  };
  // The filter is asked before the field list is built, so costly does not run for a target that
  // is off.
  TLOG(ERROR, "tavoku_test_hidden", "filtered out", {{"v", costly()}});
  EXPECT_EQ(evaluated, 0);
  TLOG(DEBUG, "tavoku_desktop", "shown", {{"v", costly()}, {"n", 2}});
  TLOG(ERROR, "tavoku_core::node", "no fields");
  // One call, though the event went to two sinks: the fields are evaluated once and shared.
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(capture.lines("tavoku_desktop"),
            (std::vector<std::string>{R"(DEBUG shown v="v" n=2)"}));
  EXPECT_EQ(capture.lines("tavoku_core::node"), (std::vector<std::string>{"ERROR no fields"}));

  auto entries = debug_log().snapshot();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, R"(shown v="v" n=2)");
  EXPECT_EQ(entries[1].target, "tavoku_core::node");
}

}  // namespace
}  // namespace tavoku::core::log
