#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

#include "tavoku/p2p/util/notifier.hpp"

namespace tavoku::p2p {

// The host's event queues (the swarm's own and each behaviour's) share one
// signal, so their consumer can wait for the next event of any of them.
using EventSignal = std::shared_ptr<Notifier>;

// A bounded queue of events for one consumer, on the host's strand.
// Events of three kinds go in differently:
// - data-bearing events (an inbound request) wait with push() until there
//   is room, which holds the peer back through the stream's window;
// - error reports are offered with offer(): above the bound they are
//   counted and dropped, so a peer cannot grow the queue by failing;
// - events whose number the host bounds itself (connections opened and
//   closed, under the connection limits) go in with push_now().
template <class T>
class EventQueue {
 public:
  EventQueue(const boost::asio::any_io_executor& executor, EventSignal signal, std::size_t capacity)
      : signal_(std::move(signal)), room_(executor), capacity_(capacity) {}

  Task<void> push(T event) {
    co_await wait_for_room();
    push_now(std::move(event));
  }
  // Returns once the queue has room (or is closed).
  Task<void> wait_for_room() {
    while (events_.size() >= capacity_ && !closed_)
      co_await room_.wait();
  }
  // False (and counted) when the queue is full.
  bool offer(T event) {
    if (events_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    push_now(std::move(event));
    return true;
  }
  void push_now(T event) {
    events_.push_back(std::move(event));
    signal_->notify_all();
  }

  std::optional<T> poll() {
    if (events_.empty()) return std::nullopt;
    T event = std::move(events_.front());
    events_.pop_front();
    room_.notify_all();
    return event;
  }

  // Releases waiting pushers for good (the host is shutting down).
  void close() {
    closed_ = true;
    room_.notify_all();
  }

  std::size_t size() const { return events_.size(); }
  bool full() const { return events_.size() >= capacity_; }
  std::size_t capacity() const { return capacity_; }
  // Error reports dropped because the queue was full.
  std::size_t dropped() const { return dropped_; }

 private:
  EventSignal signal_;
  Notifier room_;
  std::deque<T> events_;
  std::size_t capacity_;
  std::size_t dropped_ = 0;
  bool closed_ = false;
};

}  // namespace tavoku::p2p
