#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

namespace tavoku::core {

// The kinds of CoreError, in their fixed declaration order.
enum class ErrorKind : std::uint8_t {
  Crypto,
  Serialization,
  Identity,
  Network,
  Keystore,
  InvalidSignature,
  KeyExchange,
  Messaging,
  Storage,
  Banned,
  NoSession,
  MessageTooLarge,
  Io,
};

// The kind's name as written in debug renderings ("KeyExchange").
std::string_view kind_name(ErrorKind kind);

// The one error type of the core library. Each kind carries at most a short
// payload: a text, the two byte counts of MessageTooLarge, or an I/O error.
// Its rendering (to_string) reaches the user verbatim as a command's error.
class CoreError {
 public:
  static CoreError crypto(std::string text) { return {ErrorKind::Crypto, std::move(text)}; }
  static CoreError serialization(std::string text) {
    return {ErrorKind::Serialization, std::move(text)};
  }
  static CoreError identity(std::string text) { return {ErrorKind::Identity, std::move(text)}; }
  static CoreError network(std::string text) { return {ErrorKind::Network, std::move(text)}; }
  static CoreError keystore(std::string text) { return {ErrorKind::Keystore, std::move(text)}; }
  static CoreError invalid_signature() { return {ErrorKind::InvalidSignature, {}}; }
  static CoreError key_exchange(std::string text) {
    return {ErrorKind::KeyExchange, std::move(text)};
  }
  static CoreError messaging(std::string text) { return {ErrorKind::Messaging, std::move(text)}; }
  static CoreError storage(std::string text) { return {ErrorKind::Storage, std::move(text)}; }
  static CoreError banned() { return {ErrorKind::Banned, {}}; }
  static CoreError no_session() { return {ErrorKind::NoSession, {}}; }
  static CoreError message_too_large(std::uint64_t size, std::uint64_t max);
  static CoreError io(std::error_code code);
  // From errno as left by a failed system call.
  static CoreError io_from_errno(int errno_value);

  ErrorKind kind() const { return kind_; }
  // The payload text of the text-carrying kinds; empty for the others.
  const std::string& text() const { return text_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t max() const { return max_; }
  std::error_code io_error() const { return io_; }

  // The fixed human-readable rendering, e.g. "crypto error: aead::Error".
  std::string to_string() const;
  // The diagnostic rendering: kind name and payload, e.g. Crypto("aead::Error").
  std::string debug_string() const;

  friend bool operator==(const CoreError& a, const CoreError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_ && a.size_ == b.size_ && a.max_ == b.max_ &&
           a.io_ == b.io_;
  }

 private:
  CoreError(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  ErrorKind kind_;
  std::string text_;
  std::uint64_t size_ = 0;
  std::uint64_t max_ = 0;
  std::error_code io_;
};

std::ostream& operator<<(std::ostream& os, const CoreError& error);

// The result of every fallible core operation.
template <class T>
using Result = std::expected<T, CoreError>;

// Shorthand for returning a failure: `return fail(CoreError::no_session());`
inline std::unexpected<CoreError> fail(CoreError error) {
  return std::unexpected<CoreError>(std::move(error));
}

}  // namespace tavoku::core
