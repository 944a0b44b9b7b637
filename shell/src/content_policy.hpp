#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavoku::shell {

// The origins the page needs to reach the registry at `registry_url`: its
// http origin and the ws origin of its notification socket (https and wss
// for an https registry). Empty when the address is not an http(s) URL with
// a plain host name or IP address, so nothing odd can reach the policy.
std::vector<std::string> registry_origins(std::string_view registry_url);

// The content security policy of the entry document: the page's own
// scripts, styles, fonts, sounds and images, and connections only to itself,
// the development registry on localhost:3000 and the registry at
// `registry_url`. `extra_connect` adds connection sources (the development
// server's bridge socket).
std::string content_security_policy(std::string_view registry_url,
                                    std::span<const std::string> extra_connect = {});

}  // namespace tavoku::shell
