#include "content_policy.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>

#include "tavoku/app/startup.hpp"

namespace tavoku::shell {
namespace {

// A registry the page talks to while it is served from 127.0.0.1 during
// development; it stays allowed so such a page works under this policy too.
constexpr std::string_view kDevelopmentRegistry[] = {"http://localhost:3000",
                                                     "ws://localhost:3000"};

bool is_plain_host_name(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::vector<std::string> registry_origins(std::string_view registry_url) {
  auto url = boost::urls::parse_absolute_uri(registry_url);
  if (!url || !url->has_authority()) return {};
  const std::string scheme = lower(url->scheme());
  if (scheme != "http" && scheme != "https") return {};
  // Plain http only to this machine: the page sends codes and signatures.
  if (app::registry_address_refusal(registry_url)) return {};
  // The host goes into a header made of space- and semicolon-separated
  // sources, so only what a host can really be is let through: a name of
  // letters, digits, dots and dashes, or an IP address.
  std::string host;
  switch (url->host_type()) {
    case boost::urls::host_type::name:
      host = lower(url->encoded_host());
      if (!is_plain_host_name(host)) return {};
      break;
    case boost::urls::host_type::ipv4:
      host = url->host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      host = "[" + url->host_ipv6_address().to_string() + "]";
      break;
    default:
      return {};
  }
  if (url->has_port()) {
    const std::string_view text = url->port();
    unsigned port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535)
      return {};
    host += ":" + std::to_string(port);
  }
  const bool tls = scheme == "https";
  return {(tls ? "https://" : "http://") + host, (tls ? "wss://" : "ws://") + host};
}

std::string content_security_policy(std::string_view registry_url,
                                    std::span<const std::string> extra_connect) {
  std::vector<std::string> connect = {"'self'"};
  const auto add = [&connect](std::string source) {
    if (std::find(connect.begin(), connect.end(), source) == connect.end())
      connect.push_back(std::move(source));
  };
  for (const auto& source : extra_connect)
    add(source);
  for (auto source : kDevelopmentRegistry)
    add(std::string(source));
  for (auto& source : registry_origins(registry_url))
    add(std::move(source));

  // Media may also come from data: and blob: URLs: the window's webview
  // plays no sound or video from the application's own scheme (its media
  // player takes http, file, data and blob addresses only), so the page
  // plays its sounds from blob: URLs of the fetched files, and shows videos
  // it holds as data.
  std::string policy =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "font-src 'self'; img-src 'self' data: blob:; media-src 'self' data: blob:; object-src "
      "'none'; "
      "base-uri 'none'; form-action 'none'; connect-src";
  for (const auto& source : connect)
    policy += " " + source;
  return policy;
}

}  // namespace tavoku::shell
