#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>
#include <vector>

namespace tavoku::app {

// The shared task runtime: one io_context run by a small pool of threads.
// Commands, the node driver and the event pump run on it. Work that holds a
// thread for long (Argon2, decoding and hashing a large file) goes to the
// worker pool instead, so it never stalls the network or other commands.
class Runtime {
 public:
  explicit Runtime(unsigned threads = 2, unsigned workers = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return context_; }
  boost::asio::thread_pool::executor_type worker() { return worker_.get_executor(); }
  // Stops taking work and joins the threads.
  void stop();

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  boost::asio::thread_pool worker_;
};

}  // namespace tavoku::app
