#include "tavoku/shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace tavoku::shell {

const Asset* find_asset(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  const auto assets = embedded_assets();
  const auto found =
      std::lower_bound(assets.begin(), assets.end(), path,
                       [](const Asset& a, std::string_view p) { return a.path < p; });
  return found != assets.end() && found->path == path ? &*found : nullptr;
}

std::optional<std::string> asset_bytes(const Asset& asset) {
  std::string out(asset.size, '\0');
  std::size_t size = out.size();
  const auto result =
      BrotliDecoderDecompress(static_cast<std::size_t>(asset.end - asset.begin), asset.begin, &size,
                              reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) return std::nullopt;
  return out;
}

}  // namespace tavoku::shell
