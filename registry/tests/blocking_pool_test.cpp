// The pool that keeps blocking calls off the socket threads: results come
// back to the caller's executor, and the calls waiting for a thread are
// bounded.

#include "tavoku/registry/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <stdexcept>
#include <thread>

namespace tavoku::registry {
namespace {

namespace asio = boost::asio;

TEST(BlockingPool, RunsOffTheCallersThreadAndResumesOnIt) {
  BlockingPool pool(2, 8);
  std::atomic<int> failures = 0;
  pool.on_exception = [&](std::exception_ptr) { ++failures; };
  asio::io_context io;
  std::thread::id worker, resumed;
  std::optional<int> value, failed;
  auto body = [&]() -> asio::awaitable<void> {
    auto work = [&] {
      worker = std::this_thread::get_id();
      return 42;
    };
    auto running = pool.run(work);
    value = co_await std::move(running);
    resumed = std::this_thread::get_id();
    auto throwing = [&]() -> int { throw std::runtime_error("lost connection"); };
    auto failing = pool.run(throwing);
    failed = co_await std::move(failing);
  };
  asio::co_spawn(io, body(), asio::detached);
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(value, 42);
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(resumed, std::this_thread::get_id());
  EXPECT_FALSE(failed);
  EXPECT_EQ(failures, 1);
}

TEST(BlockingPool, RefusesCallsPastItsQueue) {
  BlockingPool pool(1, 3);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> started;
  // The only thread is busy until released; three calls may wait.
  ASSERT_TRUE(pool.post([&, released] {
    started.set_value();
    released.wait();
  }));
  started.get_future().wait();
  std::atomic<int> ran = 0;
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(pool.post([&] { ++ran; })) << i;
  EXPECT_EQ(pool.waiting(), 3u);
  EXPECT_FALSE(pool.post([&] { ++ran; }));

  // A coroutine's call is refused the same way, at once.
  asio::io_context io;
  std::optional<std::optional<int>> refused;
  auto body = [&]() -> asio::awaitable<void> {
    auto work = [] { return 1; };
    auto running = pool.run(work);
    refused = co_await std::move(running);
  };
  asio::co_spawn(io, body(), asio::detached);
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);

  release.set_value();
  for (int i = 0; i < 1000 && ran < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ran, 3);
  EXPECT_TRUE(pool.post([] {}));
}

}  // namespace
}  // namespace tavoku::registry
