#include "web_address.hpp"

#include <boost/url/parse.hpp>
#include <cctype>
#include <string>

namespace tavoku::app {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

WebAddress check_web_address(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) {
    return WebAddress::kNotUrl;
  }
  // Boost.URL 1.81 reads "127.0.0.1.example.com" as the address 127.0.0.1
  // and drops the rest of the authority, while libcurl would resolve the
  // whole name: take the authority as written.
  const auto start = url.find("//");
  if (start == std::string_view::npos) return WebAddress::kNotUrl;
  const auto written = url.substr(start + 2, url.find_first_of("/?#", start + 2) - start - 2);
  if (written != parsed->encoded_authority()) return WebAddress::kNotUrl;

  const std::string scheme = lower(parsed->scheme());
  if (scheme == "https") return WebAddress::kAllowed;
  if (scheme != "http") return WebAddress::kNotHttp;
  bool loopback = false;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      loopback = (parsed->host_ipv4_address().to_uint() >> 24) == 127;
      break;
    case boost::urls::host_type::ipv6:
      loopback = parsed->host_ipv6_address().is_loopback();
      break;
    case boost::urls::host_type::name:
      loopback = lower(parsed->encoded_host()) == "localhost";
      break;
    default:
      break;
  }
  return loopback ? WebAddress::kAllowed : WebAddress::kPlainHttpElsewhere;
}

}  // namespace tavoku::app
