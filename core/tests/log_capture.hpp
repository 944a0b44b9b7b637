#pragma once

// Installs, once per test process, a logger that lets everything through
// (except the target "tavoku_test_hidden") to a list tests can read, and
// to the process-wide debug log.

#include <mutex>
#include <string>
#include <vector>

#include "tavoku/core/debug_log.hpp"
#include "tavoku/core/log.hpp"

namespace tavoku::core::testing_support {

struct CapturedEvent {
  log::Level level;
  std::string target;
  std::string text;  // message and fields, as the debug log shows them
};

class LogCapture {
 public:
  // The installed capture; the first call installs it.
  static LogCapture& get();

  std::vector<CapturedEvent> events() const;
  // Rendered lines "LEVEL text" of one target, oldest first.
  std::vector<std::string> lines(std::string_view target) const;
  void clear();
  void add(CapturedEvent event);

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

}  // namespace tavoku::core::testing_support
