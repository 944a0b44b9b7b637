#include <string>
#include <vector>

#include "fuzz_stream.hpp"
#include "tavoku/p2p/negotiation/multistream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavoku::p2p;
  static const std::vector<std::string> protocols{"/ipfs/id/1.0.0", "/tavoku/dm/1.0.0"};
  // Both roles read the same peer input.
  fuzz::run([&]() -> Task<void> {
    fuzz::InputStream listener_input({data, size});
    co_await multistream::select_inbound(listener_input, protocols);
    fuzz::InputStream dialer_input({data, size});
    co_await multistream::select_outbound(dialer_input, protocols);
  });
  return 0;
}
