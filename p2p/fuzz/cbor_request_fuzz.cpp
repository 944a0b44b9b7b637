#include <cstdlib>

#include "tavoku/p2p/protocols/cbor_bytes.hpp"

// The request reader as it meets a stream: in pieces, against a limit.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavoku::p2p;
  if (size == 0) return 0;
  const std::size_t limit = 64 + data[0] * 16;
  cbor::BytesDecoder decoder(limit);
  const tavoku::core::ByteView input(data + 1, size - 1);
  bool ok = true;
  for (std::size_t pos = 0; pos < input.size() && ok;) {
    const std::size_t n = std::min<std::size_t>(1 + (pos * 7) % 31, input.size() - pos);
    ok = decoder.feed(input.subspan(pos, n)).has_value();
    pos += n;
  }
  if (ok) {
    if (auto bytes = decoder.finish()) {
      if (input.size() > limit) abort();
      // Canonical encodings come back unchanged.
      const auto again = cbor::encode_bytes(*bytes);
      auto redo = cbor::BytesDecoder(again.size());
      if (!redo.feed(again) || redo.finish() != *bytes) abort();
    }
  }
  return 0;
}
