/*
 * Builds errors that carry numbers or an OS code and renders a CoreError as text in two forms.
 * kind_ decides which other fields count: size_ and max_ for MessageTooLarge, io_ for Io, none for
 * InvalidSignature, Banned and NoSession, and text_ for the rest. to_string gives the readable
 * sentence that operator<< prints, while debug_string starts from kind_name and puts the payload
 * in brackets.
 */
#include "tavoku/core/error.hpp"

#include "tavoku/core/debug_format.hpp"

namespace tavoku::core {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Crypto:
      return "Crypto";
    case ErrorKind::Serialization:
      return "Serialization";
    case ErrorKind::Identity:
      return "Identity";
    case ErrorKind::Network:
      return "Network";
    case ErrorKind::Keystore:
      return "Keystore";
    case ErrorKind::InvalidSignature:
      return "InvalidSignature";
    case ErrorKind::KeyExchange:
      return "KeyExchange";
    case ErrorKind::Messaging:
      return "Messaging";
    case ErrorKind::Storage:
      return "Storage";
    case ErrorKind::Banned:
      return "Banned";
    case ErrorKind::NoSession:
      return "NoSession";
    case ErrorKind::MessageTooLarge:
      return "MessageTooLarge";
    case ErrorKind::Io:
      return "Io";
  }
  // Reached only by a value outside the cases above. With no default label, compilers that check
  // enum switches can point out a kind added without a name.
  return "Unknown";
}

CoreError CoreError::message_too_large(std::uint64_t size, std::uint64_t max) {
  CoreError e{ErrorKind::MessageTooLarge, {}};
  e.size_ = size;
  e.max_ = max;
  return e;
}

CoreError CoreError::io(std::error_code code) {
  CoreError e{ErrorKind::Io, {}};
  e.io_ = code;
  return e;
}

CoreError CoreError::io_from_errno(int errno_value) {
  // The caller must read errno before another call can overwrite it.
  return io(std::error_code(errno_value, std::system_category()));
}

std::string CoreError::to_string() const {
  switch (kind_) {
    case ErrorKind::Crypto:
      return "crypto error: " + text_;
    case ErrorKind::Serialization:
      return "serialization error: " + text_;
    case ErrorKind::Identity:
      return "identity error: " + text_;
    case ErrorKind::Network:
      return "network error: " + text_;
    case ErrorKind::Keystore:
      return "keystore error: " + text_;
    case ErrorKind::InvalidSignature:
      return "invalid signature";
    case ErrorKind::KeyExchange:
      return "key exchange error: " + text_;
    case ErrorKind::Messaging:
      return "messaging error: " + text_;
    case ErrorKind::Storage:
      return "storage error: " + text_;
    case ErrorKind::Banned:
      return "peer is banned";
    case ErrorKind::NoSession:
      return "no active session with peer";
    case ErrorKind::MessageTooLarge:
      // A size of 70000 with a limit of 65536 gives "message too large: 70000 bytes (max 65536)".
      return "message too large: " + std::to_string(size_) + " bytes (max " + std::to_string(max_) +
             ")";
    case ErrorKind::Io:
      return "io error: " + io_.message();
  }
  return "unknown error";
}

std::string CoreError::debug_string() const {
  std::string out(kind_name(kind_));
  switch (kind_) {
    case ErrorKind::InvalidSignature:
    case ErrorKind::Banned:
    case ErrorKind::NoSession:
      break;
    case ErrorKind::MessageTooLarge:
      out += "(" + std::to_string(size_) + ", " + std::to_string(max_) + ")";
      break;
    case ErrorKind::Io:
      out += "(";
      // For errno 2 on Linux, the text passed on is "No such file or directory (system error 2)".
      append_debug_quoted(out, io_.message() + " (" + io_.category().name() + " error " +
                                   std::to_string(io_.value()) + ")");
      out += ")";
      break;
    // Takes the kinds whose detail is in text_. A new kind without text needs its own case, or it
    // prints an empty payload.
    default:
      out += "(";
      append_debug_quoted(out, text_);
      out += ")";
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, const CoreError& error) {
  return os << error.to_string();
}

}  // namespace tavoku::core
