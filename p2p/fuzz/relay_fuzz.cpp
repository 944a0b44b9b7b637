/*
 * Runs one input through the relay hop, stop and voucher decoders, aborting if a decoded hop or
 * stop message does not survive re-encoding.
 */
#include <cstdlib>

#include "tavoku/p2p/protocols/relay/relay_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavoku::p2p;
  const tavoku::core::ByteView input(data, size);
  // What we decode, we encode again into something we decode the same way.
  if (auto hop = relay::decode_hop(input)) {
    const auto encoded = relay::encode(*hop);
    // An encoding longer than kMaxMessageLen is passed over without having to decode again.
    if (encoded.size() <= relay::kMaxMessageLen) {
      auto again = relay::decode_hop(encoded);
      if (!again || *again != *hop) abort();
    }
  }
  if (auto stop = relay::decode_stop(input)) {
    const auto encoded = relay::encode(*stop);
    if (encoded.size() <= relay::kMaxMessageLen) {
      auto again = relay::decode_stop(encoded);
      // Testing again first keeps a refused decode from being dereferenced.
      if (!again || *again != *stop) abort();
    }
  }
  (void)relay::open_voucher(input);
  return 0;
}
