#include <cstdlib>

#include "tavoku/p2p/protocols/mdns/dns_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavoku::p2p;
  auto message = mdns::decode({data, size});
  if (!message) return 0;
  const std::size_t entries = message->questions.size() + message->answers.size() +
                              message->authorities.size() + message->additionals.size();
  if (entries > mdns::kMaxEntries) abort();
  // Whatever we read, we write back (names expanded, so possibly past the
  // packet limit) into something we read the same way.
  auto encoded = mdns::encode(*message);
  if (!encoded) {
    if (encoded.error().code() != Errc::TooLarge) abort();
    return 0;
  }
  auto again = mdns::decode(*encoded);
  if (!again || *again != *message) abort();
  return 0;
}
