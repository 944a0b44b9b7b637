#include <cstdlib>

#include "tavoku/p2p/protocols/kad/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavoku::p2p;
  auto message = kad::decode({data, size});
  if (!message) return 0;
  // What we decode stays within the limits, and encodes into something we
  // decode the same way.
  if (message->key.size() > kad::kMaxKeyLen ||
      message->closer_peers.size() > kad::kMaxDecodedPeers ||
      message->provider_peers.size() > kad::kMaxDecodedPeers ||
      (message->record && message->record->value.size() > kad::kMaxValueLen)) {
    abort();
  }
  for (const auto& peer : message->closer_peers) {
    if (peer.addrs.size() > kad::kMaxDecodedAddrs) abort();
  }
  // Writing adds what a sparse input may leave out (the type, connection
  // types), so an input at the size limit may encode past it.
  const auto encoded = kad::encode(*message);
  if (encoded.size() > kad::kMaxMessageLen) return 0;
  auto again = kad::decode(encoded);
  if (!again || *again != *message) abort();
  return 0;
}
