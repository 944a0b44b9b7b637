#include <cstdlib>

#include "tavoku/p2p/protocols/autonat_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavoku::p2p;
  if (auto message = autonat::decode({data, size})) {
    // What we decode, we encode again into something we decode the same way.
    auto again = autonat::decode(autonat::encode(*message));
    if (!again || *again != *message) abort();
  }
  return 0;
}
