#include <cstdlib>
#include <string_view>

#include "tavoku/p2p/multiformats/multiaddr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavoku::p2p;
  if (auto addr = Multiaddr::from_bytes({data, size})) {
    // Binary and text forms agree both ways.
    const auto bytes = addr->to_bytes();
    if (bytes.size() != size || !std::equal(bytes.begin(), bytes.end(), data)) abort();
    auto reparsed = Multiaddr::parse(addr->to_string());
    if (!reparsed || *reparsed != *addr) abort();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto addr = Multiaddr::parse(text)) {
    auto back = Multiaddr::from_bytes(addr->to_bytes());
    if (!back || *back != *addr) abort();
  }
  return 0;
}
