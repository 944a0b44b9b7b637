#pragma once

// A byte stream that reads the fuzzer's input and swallows what is written,
// and a helper that runs one coroutine over it to its end.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>

#include "tavoku/p2p/transport/byte_stream.hpp"

namespace tavoku::p2p::fuzz {

class InputStream final : public ByteStream {
 public:
  explicit InputStream(core::ByteView input) : input_(input) {}
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    // Small, uneven reads reach the paths that join split messages.
    const std::size_t n = std::min({buffer.size(), input_.size(), std::size_t{7} + (pos_ % 13)});
    if (n > 0) std::memcpy(buffer.data(), input_.data(), n);
    input_ = input_.subspan(n);
    pos_ += n;
    co_return n;
  }
  Task<Result<void>> write(core::ByteView) override { co_return Result<void>{}; }
  void close() override { input_ = {}; }

 private:
  core::ByteView input_;
  std::size_t pos_ = 0;
};

template <class F>
void run(F body) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, body(), boost::asio::detached);
  io.run();
}

}  // namespace tavoku::p2p::fuzz
