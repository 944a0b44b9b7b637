#pragma once

// The in-memory debug log: the last 500 events that passed the filter, kept
// for the diagnostics panel, independent of the console.

#include <chrono>
#include <cstddef>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tavoku/core/log.hpp"

namespace tavoku::core::log {

struct DebugLogEntry {
  std::string timestamp;  // local time, "14:03:07.123"
  std::string level;      // "INFO"
  std::string target;
  std::string message;  // message text then " name=value" per field

  friend bool operator==(const DebugLogEntry&, const DebugLogEntry&) = default;
};

// Local wall-clock time of day as hours, minutes, seconds and milliseconds:
// "14:03:07.123".
std::string format_clock(std::chrono::system_clock::time_point when);

// A ring of the most recent entries; pushing onto a full ring drops the
// oldest in constant time. Safe to use from any thread.
class DebugLogRing {
 public:
  static constexpr std::size_t kCapacity = 500;

  explicit DebugLogRing(std::size_t capacity = kCapacity);

  void push(DebugLogEntry entry);
  // Every entry, oldest first.
  std::vector<DebugLogEntry> snapshot() const;
  void clear();

 private:
  mutable std::shared_mutex mutex_;
  std::vector<DebugLogEntry> slots_;
  std::size_t head_ = 0;  // index of the oldest entry
  std::size_t size_ = 0;
};

// The process-wide ring, created on first use.
DebugLogRing& debug_log();

// Copies each event into a ring.
class DebugLogSink : public Sink {
 public:
  explicit DebugLogSink(DebugLogRing& ring) : ring_(ring) {}
  void write(const Event& event) override;

 private:
  DebugLogRing& ring_;
};

}  // namespace tavoku::core::log
