#include <cstdlib>

#include "tavoku/p2p/multiformats/varint.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavoku::p2p;
  const auto decoded = varint::decode({data, size});
  if (decoded.status == varint::Status::Ok) {
    // A value we accept re-encodes to exactly the bytes it came from.
    tavoku::core::Bytes again;
    varint::append(again, decoded.value);
    if (again.size() != decoded.length || !std::equal(again.begin(), again.end(), data)) abort();
  }
  return 0;
}
