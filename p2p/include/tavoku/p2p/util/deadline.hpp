#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace tavoku::p2p {

// Runs an action (typically: reset this stream) if it is still alive when
// the time is up. Destroying it first disarms it for good, even when the
// timer has already fired and its handler is queued.
class Deadline {
 public:
  Deadline(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration after,
           std::function<void()> on_expiry)
      : timer_(executor, after), alive_(std::make_shared<bool>(true)) {
    timer_.async_wait(
        [alive = alive_, action = std::move(on_expiry)](boost::system::error_code ec) {
          if (!ec && *alive) action();
        });
  }
  ~Deadline() {
    *alive_ = false;
    timer_.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  boost::asio::steady_timer timer_;
  std::shared_ptr<bool> alive_;
};

}  // namespace tavoku::p2p
