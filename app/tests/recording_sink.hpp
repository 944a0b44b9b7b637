#pragma once

// A page stand-in for tests: keeps every event the back end sends, in order.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tavoku/app/command.hpp"

namespace tavoku::app::testing_support {

struct Recorded {
  std::string name;
  Json payload;
};

class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }
  std::vector<Recorded> named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<Recorded> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  std::vector<Recorded> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Recorded> events_;
};

}  // namespace tavoku::app::testing_support
