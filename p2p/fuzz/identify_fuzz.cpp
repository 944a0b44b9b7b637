#include <cstdlib>

#include "tavoku/p2p/crypto/public_key.hpp"
#include "tavoku/p2p/multiformats/peer_id.hpp"
#include "tavoku/p2p/protocols/identify_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavoku::p2p;
  if (auto info = identify::decode({data, size})) {
    // What we decode, we encode again into something we decode the same way.
    auto again = identify::decode(identify::encode(*info));
    if (!again || again->protocols != info->protocols ||
        again->listen_addrs != info->listen_addrs) {
      abort();
    }
  }
  (void)crypto::decode_ed25519_public_key({data, size});
  (void)PeerId::from_bytes({data, size});
  return 0;
}
