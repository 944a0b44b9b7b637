/*
 * Turns error codes and errors into text for messages and streams. The stream operator goes
 * through to_string, which puts the code's name before the optional detail.
 */
#include "tavoku/p2p/error.hpp"

namespace tavoku::p2p {

std::string_view errc_name(Errc code) {
  switch (code) {
    case Errc::Io:
      return "io";
    case Errc::Closed:
      return "closed";
    case Errc::Reset:
      return "reset";
    case Errc::Protocol:
      return "protocol";
    case Errc::Unsupported:
      return "unsupported";
    case Errc::Timeout:
      return "timeout";
    case Errc::TooLarge:
      return "too large";
    case Errc::LimitReached:
      return "limit reached";
    case Errc::InvalidArgument:
      return "invalid argument";
    case Errc::Authentication:
      return "authentication";
    case Errc::Shutdown:
      return "shutdown";
  }
  // Reached only by a value that matches no enumerator above.
  return "unknown";
}

std::string Error::to_string() const {
  std::string out(errc_name(code_));
  // Io with the text "refused" gives "io: refused"; without text it is just "io", with no dangling
  // colon.
  if (!text_.empty()) {
    out += ": ";
    out += text_;
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, const Error& error) {
  return os << error.to_string();
}

}  // namespace tavoku::p2p
