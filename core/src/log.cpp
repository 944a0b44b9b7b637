/*
 * Filters log events by level and target and turns the accepted ones into text lines. build_filter
 * parses directive text into a Filter, which answers by the longest matching target prefix.
 * dispatch asks the installed Logger whether an event passes, then has it hand the event to its
 * sinks, and ConsoleSink formats and writes one line. The process-wide logger pointer is the
 * shared state: until install succeeds, enabled returns false and dispatch drops its events.
 */
#include "tavoku/core/log.hpp"

#include <atomic>
#include <cctype>
#include <charconv>
#include <ctime>
#include <mutex>

#include "tavoku/core/debug_format.hpp"

namespace tavoku::core::log {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
    s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.remove_suffix(1);
  return s;
}

// Lowercases a alone, so b must already be lower case: "WARN" matches "warn", but swapping the
// arguments would not match.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// Parses a level name or "off" (min_level left empty); false for anything else.
bool parse_level(std::string_view text, std::optional<Level>& min_level) {
  static constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error},
  };
  for (const auto& [name, level] : kLevels) {
    if (iequals(text, name)) {
      min_level = level;
      return true;
    }
  }
  // An empty level stands for "off". It is also cleared when the text is no level at all, so
  // callers must check the return value to tell the two apart.
  min_level.reset();
  return iequals(text, "off");
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target) {
    const auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '_' || c == ':' || c == '-' || c == '.')) return false;
  }
  return true;
}

// Null until install sets it, and never replaced after that, so a loaded pointer stays valid
// without a lock.
std::atomic<Logger*> g_logger{nullptr};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached when the value is none of the five enumerators, for example after a cast from an
  // integer.
  return "?";
}

void Value::render(std::string& out) const {
  switch (type_) {
    case Type::Text:
      append_debug_quoted(out, text_);
      break;
    case Type::Display:
      out += text_;
      break;
    case Type::Signed:
      out += std::to_string(i_);
      break;
    case Type::Unsigned:
      out += std::to_string(u_);
      break;
    case Type::Bool:
      out += u_ ? "true" : "false";
      break;
    case Type::Float: {
      char buf[64];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f_);
      std::string_view s(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0);
      out += s;
      // A float always shows that it is one: 1.0 rather than 1.
      if (s.find_first_of(".eEn") == std::string_view::npos) out += ".0";
      break;
    }
  }
}

std::string format_message(std::string_view message, std::span<const Field> fields) {
  std::string out(message);
  for (const Field& f : fields) {
    if (!out.empty()) out.push_back(' ');
    out += f.name;
    out.push_back('=');
    f.value.render(out);
  }
  return out;
}

// Accepts "target=level", a bare level, or a bare target, which enables everything from Trace up.
// Levels are tried before targets, so a bare "warn" sets the default and never names a target. A
// rejected directive leaves the filter unchanged.
bool Filter::add_directive(std::string_view directive) {
  directive = trim(directive);
  std::string target;
  std::optional<Level> min_level;
  if (auto eq = directive.find('='); eq != std::string_view::npos) {
    target = trim(directive.substr(0, eq));
    if (!parse_level(trim(directive.substr(eq + 1)), min_level) || !valid_target(target)) {
      return false;
    }
  } else if (parse_level(directive, min_level)) {
    // a bare level is the default for every target
  } else if (valid_target(directive)) {
    target = directive;
    min_level = Level::Trace;
  } else {
    return false;
  }
  // Each target keeps one entry, so a later directive overrides an earlier one.
  for (auto& d : directives_) {
    if (d.target == target) {
      d.min_level = min_level;
      return true;
    }
  }
  directives_.push_back({std::move(target), min_level});
  return true;
}

// Blank items are neither counted nor reported. For "info, ,net=loud" the result is 1 and ignored
// receives "net=loud".
std::size_t Filter::add_directives(std::string_view list, std::vector<std::string>* ignored) {
  std::size_t taken = 0;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view item = trim(list.substr(0, comma));
    if (!item.empty()) {
      if (add_directive(item)) {
        ++taken;
      } else if (ignored) {
        ignored->emplace_back(item);
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return taken;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // An empty target is a prefix of everything, which makes a bare level the fallback. With
    // "info,net=debug", the target "net::tcp" uses debug and "ui" uses info. The match is by
    // characters, so "net" also covers "network".
    if (target.starts_with(d.target) && (!best || d.target.size() > best->target.size())) {
      best = &d;
    }
  }
  // No matching directive and a match set to "off" both disable the event.
  return best && best->min_level && level >= *best->min_level;
}

std::optional<Filter> build_filter(const char* env_text, std::span<const std::string_view> fixed,
                                   std::vector<std::string>* ignored) {
  Filter filter;
  const std::size_t taken = env_text ? filter.add_directives(env_text, ignored) : 0;
  // The default applies when no directive was accepted; "off" counts as accepted and so keeps it
  // away.
  if (taken == 0) filter.add_directive("error");
  // Added last, so a fixed directive wins over an environment one for the same target; an invalid
  // one fails the whole build.
  for (std::string_view directive : fixed) {
    if (!filter.add_directive(directive)) return std::nullopt;
  }
  return filter;
}

std::string ConsoleSink::format(const Event& event) const {
  // UTC time with microseconds, like "2026-12-15T02:17:23.123456Z".
  const auto since_epoch = event.time.time_since_epoch();
  // Rounding down rather than toward zero keeps the microseconds non-negative for times before
  // 1970.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - secs);
  const std::time_t t = secs.count();
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[40];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(stamp + n, sizeof stamp - n, ".%06ldZ", static_cast<long>(micros.count()));

  static constexpr std::string_view kColours[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m",
                                                  "\x1b[31m"};
  constexpr std::string_view kDim = "\x1b[2m", kReset = "\x1b[0m";

  std::string line;
  const std::string_view name = level_name(event.level);
  // Four-letter names get one space so that the columns line up with "ERROR".
  const std::string_view pad = name.size() < 5 ? " " : "";
  if (colour_) {
    line.append(kDim).append(stamp).append(kReset).append(" ").append(pad);
    // The level's numeric value is the index, so the colour table must keep the order of the enum.
    line.append(kColours[static_cast<int>(event.level)]).append(name).append(kReset);
    line.append(" ").append(kDim).append(event.target).append(":").append(kReset).append(" ");
  } else {
    line.append(stamp).append(" ").append(pad).append(name).append(" ");
    line.append(event.target).append(": ");
  }
  line += format_message(event.message, event.fields);
  return line;
}

void ConsoleSink::write(const Event& event) {
  // Formatting happens before the lock, so threads wait on each other for the output alone.
  std::string line = format(event);
  line.push_back('\n');
  // One write per line, so lines from different threads never interleave.
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fflush(stream_);
}

void Logger::write(const Event& event) const {
  for (const auto& sink : sinks_)
    sink->write(event);
}

bool install(std::unique_ptr<Logger> logger) {
  Logger* expected = nullptr;
  // The first logger wins; a later one is destroyed on return. The release half of the ordering
  // publishes the finished logger to the acquire loads below.
  if (!g_logger.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel)) {
    return false;
  }
  logger.release();  // lives for the rest of the process
  return true;
}

bool enabled(Level level, std::string_view target) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->enabled(level, target);
}

void dispatch(Level level, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr || !logger->enabled(level, target)) return;
  // The event's fields refer to the caller's list, which ends with the call, so a sink that keeps
  // events must copy them.
  logger->write(Event{level, target, message, std::span<const Field>(fields.begin(), fields.size()),
                      std::chrono::system_clock::now()});
}

}  // namespace tavoku::core::log
