// The version and update key of the program as the build settings give them.
// Kept alone in its library so that a program can bring its own.

#include "tavoku/app/update_settings.hpp"
#include "tavoku/app/version.hpp"

namespace tavoku::app {

std::string_view app_version() { return update::kAppVersion; }

std::string_view update_public_key() { return update::kPublicKey; }

}  // namespace tavoku::app
