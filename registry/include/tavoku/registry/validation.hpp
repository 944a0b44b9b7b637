#pragma once

#include <string>
#include <string_view>

// Checks and normal forms of the names clients send: user names, e-mail
// addresses and the sign-in identifier that is either of them.
namespace tavoku::registry {

inline constexpr std::size_t kUsernameMin = 2;
inline constexpr std::size_t kUsernameMax = 32;
inline constexpr std::size_t kEmailMax = 254;

enum class UsernameCheck { Ok, TooShort, TooLong, BadCharacter };

// Ok for 2 to 32 characters, each an ASCII letter, digit, "_" or "-".
UsernameCheck check_username(std::string_view name);

// True for an address that is safe to hand to a mail server: one "@", a
// local part of at most 64 characters of letters, digits and
// !#$%&'*+/=?^_`{|}~.- (no leading, trailing or doubled dot), a domain of at
// least two dot-separated labels of letters, digits and inner hyphens, and
// at most 254 characters in all. No spaces, quotes or line breaks.
bool is_valid_email(std::string_view email);

// ASCII lower case; other bytes unchanged. The key under which user names
// and e-mail addresses are compared, so "Alice" and "alice" are one name.
std::string fold_case(std::string_view text);

}  // namespace tavoku::registry
