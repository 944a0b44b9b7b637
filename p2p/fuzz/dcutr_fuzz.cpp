#include <cstdlib>

#include "tavoku/p2p/protocols/dcutr_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavoku::p2p;
  auto message = dcutr::decode({data, size});
  if (!message) return 0;
  if (message->addresses.size() > dcutr::kMaxAddresses) abort();
  // What we decode, we encode within the bound, into something we decode
  // the same way (as long as it fits; it always does when it came in).
  const auto encoded = dcutr::encode(*message);
  if (encoded.size() > dcutr::kMaxMessageLen) abort();
  auto again = dcutr::decode(encoded);
  if (!again || again->type != message->type || again->addresses != message->addresses) abort();
  return 0;
}
