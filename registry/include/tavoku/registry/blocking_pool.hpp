#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

namespace tavoku::registry {

// Threads for work that blocks (calls that wait on a database server), so
// that the threads serving sockets never wait on it. A coroutine hands a
// call over and is resumed on its own executor with the result. At most
// `max_waiting` calls wait for a thread; past that a call is refused at
// once, so a flood of requests cannot queue without bound.
class BlockingPool {
 public:
  BlockingPool(unsigned threads, std::size_t max_waiting)
      : pool_(threads), max_waiting_(max_waiting) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Waits for the calls running now; calls still waiting are dropped.
  ~BlockingPool() {
    pool_.stop();
    pool_.join();
  }

  // Runs `work()` on a pool thread and returns its result; nullopt, without
  // running it, when `max_waiting` calls are waiting already, and nullopt
  // when it threw (the exception is passed to `on_exception`). `work` lives
  // in the caller's frame until the result is back.
  template <class Work>
  boost::asio::awaitable<std::optional<std::invoke_result_t<Work&>>> run(Work work);

  // Runs `work()` on a pool thread without waiting for it (housekeeping);
  // false, without running it, when too many calls are waiting.
  bool post(std::function<void()> work);

  // Calls waiting for a thread right now.
  std::size_t waiting() const { return waiting_.load(); }

  // Called with any exception that escapes a call (on the pool thread).
  std::function<void(std::exception_ptr)> on_exception = [](std::exception_ptr) {};

 private:
  bool enter() {
    if (waiting_.fetch_add(1) >= max_waiting_) {
      waiting_.fetch_sub(1);
      return false;
    }
    return true;
  }
  void leave() { waiting_.fetch_sub(1); }

  boost::asio::thread_pool pool_;
  const std::size_t max_waiting_;
  std::atomic<std::size_t> waiting_{0};
};

template <class Work>
boost::asio::awaitable<std::optional<std::invoke_result_t<Work&>>> BlockingPool::run(Work work) {
  using Result = std::optional<std::invoke_result_t<Work&>>;
  if (!enter()) co_return Result();
  auto initiation = [this, &work](auto handler) {
    // The caller's executor counts the call as work in progress, so its
    // io_context does not run out of work while the call is away.
    auto tracked = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                       boost::asio::execution::outstanding_work.tracked);
    boost::asio::post(
        pool_, [this, &work, handler = std::move(handler), tracked = std::move(tracked)]() mutable {
          leave();
          Result result;
          try {
            result.emplace(work());
          } catch (...) {
            on_exception(std::current_exception());
          }
          // Back to the caller's executor (its strand) with the result.
          auto executor = boost::asio::get_associated_executor(handler);
          boost::asio::dispatch(
              executor, [handler = std::move(handler), result = std::move(result)]() mutable {
                std::move(handler)(std::move(result));
              });
        });
  };
  auto operation = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result)>(
      initiation, boost::asio::use_awaitable);
  Result result = co_await std::move(operation);
  co_return result;
}

inline bool BlockingPool::post(std::function<void()> work) {
  if (!enter()) return false;
  boost::asio::post(pool_, [this, work = std::move(work)] {
    leave();
    try {
      work();
    } catch (...) {
      on_exception(std::current_exception());
    }
  });
  return true;
}

}  // namespace tavoku::registry
