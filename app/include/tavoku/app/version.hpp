#pragma once

#include <string_view>

namespace tavoku::app {

inline constexpr std::string_view kProductName = "Tavoku";
inline constexpr std::string_view kAppIdentifier = "com.tavoku.app";

// What sets one build of the program apart from another: its version and the
// key its update packages must be signed with (base64 of a minisign
// public-key file, empty in builds that cannot update). The shipped program
// takes them from the build settings through the tavoku_build_identity
// library; a program that defines them itself (the update test's two builds)
// links none of that library.
std::string_view app_version();
std::string_view update_public_key();

}  // namespace tavoku::app
