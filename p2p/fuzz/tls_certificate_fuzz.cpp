#include <algorithm>
#include <cstdlib>

#include "tavoku/p2p/security/tls_certificate.hpp"

// A peer's certificate, and the extension content inside it on its own.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavoku::p2p;
  const tavoku::core::ByteView input(data, size);
  (void)tls::verify_certificate(input);
  if (auto key = tls::decode_signed_key(input)) {
    // Only the shortest DER forms are read, so what is read is written back
    // exactly as it came.
    const auto again = tls::encode_signed_key(*key);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) abort();
  }
  return 0;
}
