#include "tavoku/app/runtime.hpp"

namespace tavoku::app {

Runtime::Runtime(unsigned threads, unsigned workers)
    : guard_(boost::asio::make_work_guard(context_)), worker_(workers == 0 ? 1 : workers) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i)
    threads_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() {
  stop();
}

void Runtime::stop() {
  guard_.reset();
  context_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  worker_.stop();
  worker_.join();
}

}  // namespace tavoku::app
