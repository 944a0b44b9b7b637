#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

namespace tavoku::p2p {

// What went wrong, coarsely enough for callers to decide what to do next.
enum class Errc : std::uint8_t {
  Io,               // the operating system refused or lost a socket operation
  Closed,           // the other side ended the stream or connection
  Reset,            // the stream was reset by either side
  Protocol,         // the peer broke the wire format or the protocol rules
  Unsupported,      // the peer does not speak what we asked for
  Timeout,          // a deadline passed
  TooLarge,         // a message is above the limit the reader accepts
  LimitReached,     // a count limit (streams, connections) is reached
  InvalidArgument,  // the caller passed something unusable (an address, a key)
  Authentication,   // the peer's identity could not be proved or is not the expected one
  Shutdown,         // the local side is closing
};

// "io", "closed", ... as shown in error texts.
std::string_view errc_name(Errc code);

// The one error type of the p2p library: a code and a short human text.
class Error {
 public:
  Error(Errc code, std::string text) : code_(code), text_(std::move(text)) {}

  Errc code() const { return code_; }
  const std::string& text() const { return text_; }
  // "<code name>: <text>".
  std::string to_string() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Errc code_;
  std::string text_;
};

std::ostream& operator<<(std::ostream& os, const Error& error);

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Errc code, std::string text) {
  return std::unexpected<Error>(Error(code, std::move(text)));
}

}  // namespace tavoku::p2p
