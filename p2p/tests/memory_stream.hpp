#pragma once

// Two in-memory byte streams joined back to back, for driving protocol code
// in one io_context without sockets.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <utility>

#include "tavoku/p2p/transport/byte_stream.hpp"
#include "tavoku/p2p/util/notifier.hpp"

namespace tavoku::p2p::testing {

class MemoryStream final : public ByteStream {
 public:
  struct Pipe {
    explicit Pipe(const boost::asio::any_io_executor& ex) : changed(ex) {}
    core::Bytes data;
    bool ended = false;
    bool broken = false;
    Notifier changed;
  };

  MemoryStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  ~MemoryStream() override { end_writing(); }

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    while (in_->data.empty() && !in_->ended && !in_->broken)
      co_await in_->changed.wait();
    if (in_->broken) co_return fail(Errc::Io, "broken pipe");
    const std::size_t n = std::min(buffer.size(), in_->data.size());
    std::copy_n(in_->data.begin(), n, buffer.begin());
    in_->data.erase(in_->data.begin(), in_->data.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  Task<Result<void>> write(core::ByteView data) override {
    if (out_->ended || out_->broken) co_return fail(Errc::Io, "write after close");
    out_->data.insert(out_->data.end(), data.begin(), data.end());
    out_->changed.notify_all();
    co_return Result<void>{};
  }
  // Like closing a socket: the peer still reads what was written, then the end.
  void close() override {
    in_->broken = true;
    out_->ended = true;
    in_->changed.notify_all();
    out_->changed.notify_all();
  }
  void end_writing() {
    out_->ended = true;
    out_->changed.notify_all();
  }

 private:
  std::shared_ptr<Pipe> in_;
  std::shared_ptr<Pipe> out_;
};

inline std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> memory_pair(
    const boost::asio::any_io_executor& ex) {
  auto a_to_b = std::make_shared<MemoryStream::Pipe>(ex);
  auto b_to_a = std::make_shared<MemoryStream::Pipe>(ex);
  return {std::make_unique<MemoryStream>(b_to_a, a_to_b),
          std::make_unique<MemoryStream>(a_to_b, b_to_a)};
}

// Runs a coroutine to completion on io and returns its value. Whatever else
// still runs (sessions waiting for more frames) is stopped with it.
template <class T>
T run_task(boost::asio::io_context& io, Task<T> task) {
  std::optional<T> result;
  auto wrapper = [](Task<T> inner, std::optional<T>& out,
                    boost::asio::io_context& context) -> Task<void> {
    out.emplace(co_await std::move(inner));
    context.stop();
  };
  boost::asio::co_spawn(io, wrapper(std::move(task), result, io), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  io.restart();
  return std::move(*result);
}

}  // namespace tavoku::p2p::testing
