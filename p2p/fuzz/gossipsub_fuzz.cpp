#include <cstdlib>

#include "tavoku/p2p/protocols/gossipsub/rpc.hpp"
#include "tavoku/p2p/protocols/gossipsub/signing.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavoku::p2p;
  auto rpc = gossipsub::decode({data, size});
  if (!rpc) return 0;
  // What we decode, we encode into something that decodes the same way.
  const auto bytes = gossipsub::encode(*rpc);
  // Fields we fill in (a subscription's flag) can make it a little longer.
  if (bytes.size() > gossipsub::kMaxRpcLen) return 0;
  auto again = gossipsub::decode(bytes);
  if (!again || gossipsub::encode(*again) != bytes || again->publish != rpc->publish ||
      again->subscriptions != rpc->subscriptions) {
    abort();
  }
  for (const auto& message : rpc->publish) {
    (void)gossipsub::verify_signed(message);
    (void)gossipsub::message_id(message);
  }
  return 0;
}
