#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavoku::shell {

// One file of the page, linked into the executable Brotli-compressed.
struct Asset {
  std::string_view path;  // "/index.html"
  std::string_view mime;
  const unsigned char* begin = nullptr;  // compressed bytes
  const unsigned char* end = nullptr;
  std::size_t size = 0;  // size once decompressed
};

// Every embedded asset, sorted by path (generated at build time).
std::span<const Asset> embedded_assets();

// The asset at a request path ("/" means "/index.html"); query and
// fragment are ignored.
const Asset* find_asset(std::string_view path);

// The asset's bytes, decompressed on request; nullopt if the blob is damaged.
std::optional<std::string> asset_bytes(const Asset& asset);

}  // namespace tavoku::shell
