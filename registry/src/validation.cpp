/*
 * Checks usernames and email addresses by plain ASCII ranges, independent of the locale, and folds
 * ASCII case. An address is split at its single '@'; the left part goes through the local-part
 * rules and the right part through the label-by-label domain rules, and both must pass.
 */
#include "tavoku/registry/validation.hpp"

namespace tavoku::registry {
namespace {

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_local_char(char c) {
  if (is_alnum(c)) return true;
  constexpr std::string_view kSpecials = "!#$%&'*+/=?^_`{|}~-.";
  return kSpecials.find(c) != std::string_view::npos;
}

bool is_valid_local_part(std::string_view local) {
  if (local.empty() || local.size() > 64) return false;
  if (local.front() == '.' || local.back() == '.') return false;
  char previous = '\0';
  for (char c : local) {
    if (!is_local_char(c)) return false;
    // Two dots in a row are refused: "a.b" passes, "a..b" does not.
    if (c == '.' && previous == '.') return false;
    previous = c;
  }
  return true;
}

bool is_valid_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!is_alnum(c) && c != '-') return false;
  }
  return true;
}

bool is_valid_domain(std::string_view domain) {
  std::size_t labels = 0;
  while (true) {
    const auto dot = domain.find('.');
    // When no dot is left, substr(0, npos) is the whole remainder, so the last label is checked
    // before the loop ends. "example.com." leaves an empty last label and fails here.
    if (!is_valid_label(domain.substr(0, dot))) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    domain.remove_prefix(dot + 1);
  }
  // A bare host such as "localhost" counts one label and is refused.
  return labels >= 2;
}

}  // namespace

UsernameCheck check_username(std::string_view name) {
  // Characters first: a one-character name with a space in it is better
  // described as invalid than as short.
  for (char c : name) {
    if (!is_alnum(c) && c != '_' && c != '-') return UsernameCheck::BadCharacter;
  }
  if (name.size() < kUsernameMin) return UsernameCheck::TooShort;
  if (name.size() > kUsernameMax) return UsernameCheck::TooLong;
  return UsernameCheck::Ok;
}

bool is_valid_email(std::string_view email) {
  if (email.size() > kEmailMax) return false;
  const auto at = email.find('@');
  // The npos test has to come first, since at + 1 would otherwise wrap round to 0.
  if (at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  return is_valid_local_part(email.substr(0, at)) && is_valid_domain(email.substr(at + 1));
}

std::string fold_case(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Other bytes, UTF-8 sequences included, pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tavoku::registry
