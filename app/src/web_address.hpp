#pragma once

#include <string_view>

namespace tavoku::app {

// What the program makes of an address it is about to send requests to (the
// registry, the update feed and its packages): https anywhere, plain http only
// to this machine.
enum class WebAddress {
  kAllowed,
  kNotUrl,              // not an absolute URL with a host, or read two ways
  kNotHttp,             // another scheme
  kPlainHttpElsewhere,  // http to a host that is not this machine
};

WebAddress check_web_address(std::string_view url);

}  // namespace tavoku::app
