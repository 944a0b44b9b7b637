#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tavoku/p2p/transport/byte_stream.hpp"

namespace tavoku::p2p {

// Wakes coroutines of the same strand that wait for some state to change.
// A wait may end without the state having changed; waiters check their
// condition again in a loop. Built on a timer that never expires, so the
// io_context owns pending waits and tears them down with itself.
class Notifier {
 public:
  explicit Notifier(const boost::asio::any_io_executor& executor);

  // Suspends until the next notify_all().
  Task<void> wait();
  // Wakes every current waiter.
  void notify_all() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace tavoku::p2p
