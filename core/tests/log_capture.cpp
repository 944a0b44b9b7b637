/*
 * Feeds each event that passes the filter to a shared list under a mutex, so that tests can read
 * back what the program logged; events and lines return copies, taken under the same lock.
 */
#include "log_capture.hpp"

#include <cstdlib>
#include <memory>

namespace tavoku::core::testing_support {
namespace {

class CaptureSink : public log::Sink {
 public:
  explicit CaptureSink(LogCapture& capture) : capture_(capture) {}
  void write(const log::Event& e) override {
    // Renders the fields now, as the list keeps plain text only.
    capture_.add({e.level, std::string(e.target), log::format_message(e.message, e.fields)});
  }

 private:
  LogCapture& capture_;
};

}  // namespace

LogCapture& LogCapture::get() {
  // The initializer runs once, even when threads race for the first call. The object is never
  // deleted, so the reference held by the sink stays valid until the process ends.
  static LogCapture* capture = [] {
    auto* c = new LogCapture;
    log::Filter filter;
    filter.add_directives("trace,tavoku_test_hidden=off");
    std::vector<std::unique_ptr<log::Sink>> sinks;
    sinks.push_back(std::make_unique<CaptureSink>(*c));
    sinks.push_back(std::make_unique<log::DebugLogSink>(log::debug_log()));
    if (!log::install(std::make_unique<log::Logger>(std::move(filter), std::move(sinks)))) {
      std::abort();  // another logger was installed first: a test bug
    }
    return c;
  }();
  return *capture;
}

std::vector<CapturedEvent> LogCapture::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> LogCapture::lines(std::string_view target) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : events_) {
    if (e.target == target) out.push_back(std::string(log::level_name(e.level)) + " " + e.text);
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void LogCapture::add(CapturedEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

}  // namespace tavoku::core::testing_support
