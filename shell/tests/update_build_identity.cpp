// The version and update key of one of the update test's builds, given by
// its build as TAVOKU_TEST_VERSION and TAVOKU_TEST_UPDATE_PUBKEY. Everything
// else is the shipped program.

#include "tavoku/app/version.hpp"

namespace tavoku::app {

std::string_view app_version() { return TAVOKU_TEST_VERSION; }

std::string_view update_public_key() { return TAVOKU_TEST_UPDATE_PUBKEY; }

}  // namespace tavoku::app
