#pragma once

// Running coroutine tests on one io_context: the body to its end, sleeps,
// bounded waits, and lists built outside coroutines.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tavoku/p2p/multiformats/multiaddr.hpp"
#include "tavoku/p2p/transport/byte_stream.hpp"

namespace tavoku::p2p::testing {

using std::chrono::milliseconds;

inline constexpr milliseconds kTick(10);
// How long a bounded wait gives something that should happen at once.
inline constexpr milliseconds kPatience(10000);

inline Task<void> sleep_for(milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Waits until condition holds, for at most limit.
inline Task<bool> eventually(std::function<bool()> condition, milliseconds limit = kPatience) {
  for (auto waited = milliseconds(0); waited < limit; waited += kTick) {
    if (condition()) co_return true;
    co_await sleep_for(kTick);
  }
  co_return condition();
}

// Runs body on io until it finishes; whatever else still runs is stopped.
template <class F>
void run(boost::asio::io_context& io, F body) {
  bool done = false;
  boost::asio::co_spawn(
      io,
      [&]() -> Task<void> {
        co_await body();
        done = true;
        io.stop();
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  EXPECT_TRUE(done);
}

// g++ 12 mishandles braced lists inside coroutines; these build them outside.
inline std::vector<Multiaddr> just(const Multiaddr& address) {
  return {address};
}
inline std::vector<std::string> just(std::string_view protocol) {
  return {std::string(protocol)};
}

}  // namespace tavoku::p2p::testing
