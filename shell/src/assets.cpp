#include "tavoku/shell/assets.hpp"

#include <brotli/decode.h>

#include <boost/url/parse.hpp>

namespace tavoku::shell {

const Asset* find_asset(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  for (const Asset& asset : embedded_assets()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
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

std::string content_security_policy(std::string_view registry_url) {
  // The registry may be reached over http and ws at its own origin.
  std::string registry;
  if (auto url = boost::urls::parse_absolute_uri(registry_url); url && url->has_authority()) {
    const std::string host = std::string(url->encoded_host_and_port());
    const bool tls = url->scheme() == "https";
    registry =
        std::string(tls ? "https://" : "http://") + host + (tls ? " wss://" : " ws://") + host;
  }
  return "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
         "font-src 'self' data:; img-src 'self' data: blob:; media-src 'self' data: blob:; "
         "connect-src 'self' ws://127.0.0.1:* " +
         registry;
}

}  // namespace tavoku::shell
