#pragma once

// The structured logging facade: every event has a level, a target (the
// module path that emits it), a fixed message text and named fields.
//
//   TLOG(INFO, "tavoku_core::messaging", "key exchange initiated", {{"peer", peer_hex}});
//
// Fields render as name=value with texts in double quotes. The arguments of
// an event are only evaluated when its level is enabled for its target.
// Secrets never go into a field.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavoku::core::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view level_name(Level level);

// A field value shown without quotes (for values that are not user texts,
// such as an address already in its canonical text form).
struct Display {
  std::string_view text;
};

// One field value. Texts are viewed, not copied: an event lives only for the
// call that logs it.
class Value {
 public:
  enum class Type : std::uint8_t { Text, Signed, Unsigned, Float, Bool, Display };

  Value(std::string_view text) : type_(Type::Text), text_(text) {}
  Value(const char* text) : type_(Type::Text), text_(text) {}
  Value(const std::string& text) : type_(Type::Text), text_(text) {}
  Value(Display d) : type_(Type::Display), text_(d.text) {}
  Value(bool b) : type_(Type::Bool), u_(b ? 1 : 0) {}
  Value(double d) : type_(Type::Float), f_(d) {}
  template <std::signed_integral T>
  Value(T v) : type_(Type::Signed), i_(v) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T v) : type_(Type::Unsigned), u_(v) {}

  Type type() const { return type_; }
  // Appends the diagnostic rendering: quoted and escaped for texts.
  void render(std::string& out) const;

 private:
  Type type_;
  std::string_view text_;
  union {
    std::int64_t i_;
    std::uint64_t u_ = 0;
    double f_;
  };
};

struct Field {
  std::string_view name;
  Value value;
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  std::chrono::system_clock::time_point time;
};

// The message followed by " name=value" for each field, in order; the space
// is left out while the text so far is empty.
std::string format_message(std::string_view message, std::span<const Field> fields);

// Which events pass: comma-separated directives "target=level", "target"
// (everything from that target) or "level" (the default for every target).
// Levels are trace, debug, info, warn, error and off, in any case. A target
// matches every event whose target starts with it; the longest matching
// target decides. A directive for a target already present replaces it.
// With no matching directive an event is dropped.
class Filter {
 public:
  // Adds one directive; returns false and leaves the filter as it was when
  // the directive does not parse.
  bool add_directive(std::string_view directive);

  // Adds every directive of a comma-separated list and returns how many were
  // taken; the ones that do not parse are skipped and, if asked, listed.
  std::size_t add_directives(std::string_view list, std::vector<std::string>* ignored = nullptr);

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    std::optional<Level> min_level;  // nullopt: off
  };
  std::vector<Directive> directives_;
};

// Builds the program's filter: the directives of the environment text
// (absent, empty or wholly invalid: "error" for everything), then the fixed
// directives on top. Invalid environment directives are reported in
// `ignored`; a fixed directive that does not parse is a defect and yields
// nullopt.
std::optional<Filter> build_filter(const char* env_text, std::span<const std::string_view> fixed,
                                   std::vector<std::string>* ignored);

// Receives every event that passes the filter. Sinks are called from any
// thread that logs and must guard their own state.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) = 0;
};

// Writes one line per event to a stream, with ANSI colours when asked.
class ConsoleSink : public Sink {
 public:
  ConsoleSink(std::FILE* stream, bool colour) : stream_(stream), colour_(colour) {}
  void write(const Event& event) override;
  // The line for an event, without the newline.
  std::string format(const Event& event) const;

 private:
  std::FILE* stream_;
  bool colour_;
  std::mutex mutex_;
};

// A filter and the sinks it feeds.
class Logger {
 public:
  Logger(Filter filter, std::vector<std::unique_ptr<Sink>> sinks)
      : filter_(std::move(filter)), sinks_(std::move(sinks)) {}

  bool enabled(Level level, std::string_view target) const {
    return filter_.enabled(level, target);
  }
  // Hands the event to every sink; the caller has checked enabled().
  void write(const Event& event) const;

 private:
  Filter filter_;
  std::vector<std::unique_ptr<Sink>> sinks_;
};

// Installs the process-wide logger. It stays for the life of the process;
// returns false, leaving the first one in place, if one is installed already.
bool install(std::unique_ptr<Logger> logger);

// Whether an event of this level and target would be written anywhere.
bool enabled(Level level, std::string_view target);

// Logs one event through the installed logger (nothing before install).
void dispatch(Level level, std::string_view target, std::string_view message,
              std::initializer_list<Field> fields = {});

// Level names for TLOG, pasted so that platform macros named ERROR or DEBUG
// cannot interfere.
inline constexpr Level tlog_level_TRACE = Level::Trace;
inline constexpr Level tlog_level_DEBUG = Level::Debug;
inline constexpr Level tlog_level_INFO = Level::Info;
inline constexpr Level tlog_level_WARN = Level::Warn;
inline constexpr Level tlog_level_ERROR = Level::Error;

}  // namespace tavoku::core::log

#define TLOG(level, target, message, ...)                                                  \
  do {                                                                                     \
    if (::tavoku::core::log::enabled(::tavoku::core::log::tlog_level_##level, (target))) { \
      ::tavoku::core::log::dispatch(::tavoku::core::log::tlog_level_##level, (target),     \
                                    (message)__VA_OPT__(, ) __VA_ARGS__);                  \
    }                                                                                      \
  } while (0)
