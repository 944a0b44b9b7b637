#pragma once

#include <string_view>

namespace tavoku::app {

inline constexpr std::string_view kProductName = "Tavoku";
inline constexpr std::string_view kAppVersion = "0.0.1";
inline constexpr std::string_view kAppIdentifier = "com.tavoku.app";

}  // namespace tavoku::app
