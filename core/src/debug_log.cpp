/*
 * Keeps the newest log entries in a ring of fixed capacity. DebugLogSink formats an event and
 * pushes it, and snapshot copies the entries out, oldest first. The mutex guards the slots, head_
 * and size_: push and clear hold it exclusively, while snapshots may share it.
 */
#include "tavoku/core/debug_log.hpp"

#include <ctime>
#include <mutex>

namespace tavoku::core::log {

std::string format_clock(std::chrono::system_clock::time_point when) {
  const auto since_epoch = when.time_since_epoch();
  // Rounding down keeps the milliseconds between 0 and 999 even before the epoch: -1 ms gives
  // second -1 and 999 ms.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - secs);
  const std::time_t t = secs.count();
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(millis.count()));
  return buf;
}

DebugLogRing::DebugLogRing(std::size_t capacity) : slots_(capacity) {}

void DebugLogRing::push(DebugLogEntry entry) {
  std::unique_lock lock(mutex_);
  // A ring without slots drops entries, which also keeps the modulo below from dividing by zero.
  if (slots_.empty()) return;
  if (size_ == slots_.size()) {
    slots_[head_] = std::move(entry);  // overwrite the oldest
    head_ = (head_ + 1) % slots_.size();
  } else {
    slots_[(head_ + size_) % slots_.size()] = std::move(entry);
    ++size_;
  }
}

std::vector<DebugLogEntry> DebugLogRing::snapshot() const {
  std::shared_lock lock(mutex_);
  std::vector<DebugLogEntry> out;
  out.reserve(size_);
  // With 3 slots and 4 pushes, head_ is 1, so the slots are read in the order 1, 2, 0.
  for (std::size_t i = 0; i < size_; ++i)
    out.push_back(slots_[(head_ + i) % slots_.size()]);
  return out;
}

void DebugLogRing::clear() {
  std::unique_lock lock(mutex_);
  // Resetting only the counters would leave the old text in the slots until it was overwritten.
  for (std::size_t i = 0; i < size_; ++i)
    slots_[(head_ + i) % slots_.size()] = {};
  head_ = 0;
  size_ = 0;
}

DebugLogRing& debug_log() {
  // Never destroyed: threads may still log while the process exits.
  static auto* ring = new DebugLogRing;
  return *ring;
}

void DebugLogSink::write(const Event& event) {
  // Formatting happens before the lock so the lock is held only to append.
  DebugLogEntry entry{format_clock(event.time), std::string(level_name(event.level)),
                      std::string(event.target), format_message(event.message, event.fields)};
  ring_.push(std::move(entry));
}

}  // namespace tavoku::core::log
