#pragma once

// What the QUIC fuzz targets share: loopback endpoints, driving one
// io_context in bounded steps, a byte reader that never runs dry, and the
// echo a server runs on the streams it accepts.

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "tavoku/core/identity.hpp"
#include "tavoku/p2p/transport/quic/quic_endpoint.hpp"

namespace tavoku::p2p::fuzz {

inline Keypair make_host() {
  return Keypair(std::make_shared<core::Identity>(core::Identity::generate()));
}

inline quic::udp::endpoint loopback() {
  return quic::udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
}

// Stops the run with a message: libFuzzer keeps the input that did it.
[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "quic fuzz invariant broken: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// Runs the handlers that are ready, those they make ready included, up to
// a bound; timers whose time has come count as ready.
inline void settle(boost::asio::io_context& io, std::size_t max_handlers = 100000) {
  io.restart();
  std::size_t ran = 0;
  while (ran < max_handlers) {
    const std::size_t n = io.poll();
    if (n == 0) break;
    ran += n;
  }
}

// Runs io until done() holds or limit has passed; whether done() held.
inline bool drive_until(boost::asio::io_context& io, const std::function<bool()>& done,
                        std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  io.restart();
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    io.run_one_for(std::chrono::milliseconds(5));
    if (io.stopped()) io.restart();
  }
  return true;
}

// The fuzzer's bytes, read as small fields; past the end every field is 0.
class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t u16() {
    const std::uint16_t high = byte();
    return static_cast<std::uint16_t>((high << 8) | byte());
  }
  std::uint32_t u32() {
    const std::uint32_t high = u16();
    return (high << 16) | u16();
  }
  // Up to n bytes, fewer when the input ends first.
  std::vector<std::uint8_t> bytes(std::size_t n) {
    const std::size_t take = std::min(n, size_ - std::min(pos_, size_));
    std::vector<std::uint8_t> out(data_ + pos_, data_ + pos_ + take);
    pos_ += take;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace tavoku::p2p::fuzz
