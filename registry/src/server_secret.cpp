/*
 * Holds the server's keys: loads a 32-byte secret from a file, or creates it, and derives one key
 * for sealing accounts' storage keys and one for hashing verification codes. from_bytes() does the
 * derivation, and the object keeps the two derived keys, not the secret. The seal and open methods
 * must be given the same username key, because it goes into the key that encrypts the entry.
 */
#include "tavoku/registry/server_secret.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tavoku/core/aead.hpp"
#include "tavoku/core/blake3.hpp"
#include "tavoku/core/hex.hpp"
#include "tavoku/core/random.hpp"

namespace tavoku::registry {
namespace {

namespace blake3 = core::blake3;

// The context strings keep the two derived keys independent. Changing one changes its key: storage
// keys sealed before would no longer open, or stored code hashes would no longer match.
constexpr std::string_view kSealContext = "tavoku-registry 2024 storage key seal";
constexpr std::string_view kCodeContext = "tavoku-registry 2024 verification code hash";

// Length-prefixed so that no two (purpose, address, code) triples feed the
// hash the same bytes.
void update_framed(blake3::Hasher& hasher, std::string_view part) {
  // The length goes in as eight bytes, lowest first, so "ab" is fed as 2, seven zeros, then the
  // text. Thus ("a", "bc") and ("ab", "c") differ.
  const auto size = static_cast<std::uint64_t>(part.size());
  std::array<std::uint8_t, 8> prefix{};
  for (std::size_t i = 0; i < prefix.size(); ++i)
    prefix[i] = static_cast<std::uint8_t>(size >> (8 * i));
  hasher.update(prefix);
  hasher.update(core::as_bytes(part));
}

// A keyed hasher; the key's plain copy that the hasher's constructor takes
// is wiped straight after.
blake3::Hasher keyed_hasher(const core::SecretBytes<32>& key) {
  core::ByteArray<32> copy;
  std::copy_n(key.data(), copy.size(), copy.begin());
  auto hasher = blake3::Hasher::keyed(copy);
  sodium_memzero(copy.data(), copy.size());
  return hasher;
}

std::string errno_text(int error) {
  return std::strerror(error);
}

}  // namespace

ServerSecret ServerSecret::from_bytes(const core::SecretBytes<32>& secret) {
  ServerSecret s;
  blake3::derive_key(kSealContext, secret.view(), s.seal_key_.span());
  blake3::derive_key(kCodeContext, secret.view(), s.code_key_.span());
  return s;
}

std::expected<ServerSecret, std::string> ServerSecret::load_or_create(const std::string& path) {
  core::SecretBytes<32> secret;
  // Room for 64 hex digits and one more character: the optional newline when reading, the
  // terminator and then the newline when writing.
  std::array<char, 65> text{};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // A secret others could read may already be known to them; the operator
    // decides what to do about that, so the server does not start on it.
    struct stat info {};
    // Inspects the open descriptor and not the path, so the mode checked belongs to the very file
    // that is read.
    if (::fstat(fd, &info) != 0) {
      // Saved because close() may overwrite errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected("cannot inspect secret file " + path + ": " + errno_text(error));
    }
    // Any group or other permission bit refuses the file: 0640 leaves 040 and fails, 0600 leaves 0
    // and passes.
    if ((info.st_mode & 077) != 0) {
      ::close(fd);
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
      return std::unexpected("secret file " + path + " can be read by other users (mode " + mode +
                             "); make it owner-only with chmod 600 " + path);
    }
    std::size_t got = 0;
    // read() may return less than asked, so this goes on to the end of the file or a full buffer.
    // A read error also ends the loop, and the text is then judged by its length.
    while (got < text.size()) {
      const auto n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    std::size_t length = got;
    // A final newline is optional. Any other 65th character leaves the length at 65, so a longer
    // file is refused, not cut short.
    if (length == 65 && text[64] == '\n') length = 64;
    bool ok = length == 64;
    if (ok) {
      // With no end pointer given, the decoder fails unless it consumes all 64 characters.
      ok = sodium_hex2bin(secret.data(), 32, text.data(), 64, nullptr, nullptr, nullptr) == 0;
    }
    sodium_memzero(text.data(), text.size());
    if (!ok) return std::unexpected("secret file " + path + " does not hold 64 hex characters");
    return from_bytes(secret);
  }
  // Only a missing file leads to a new secret. Replacing one that merely failed to open would make
  // the storage keys sealed under it unreadable.
  if (errno != ENOENT)
    return std::unexpected("cannot read secret file " + path + ": " + errno_text(errno));

  core::random_bytes(secret.span());
  // O_EXCL makes creation fail if another process has made the file since the first open, so no
  // existing secret is overwritten. Mode 0600 passes the permission check at the next start.
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected("cannot create secret file " + path + ": " + errno_text(errno));
  // sodium_bin2hex writes 64 digits and a terminating NUL; the newline then replaces the NUL, so
  // all 65 bytes go to the file.
  sodium_bin2hex(text.data(), text.size(), secret.data(), 32);
  text[64] = '\n';
  std::size_t written = 0;
  int error = 0;
  while (written < text.size()) {
    const auto n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  sodium_memzero(text.data(), text.size());
  // The contents are flushed before the secret is used, so that nothing is sealed under a secret
  // that was never written out.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  ::close(fd);
  // A partly written file would be refused at the next start, so it is removed and creation can be
  // tried again.
  if (error != 0) {
    ::unlink(path.c_str());
    return std::unexpected("cannot write secret file " + path + ": " + errno_text(error));
  }
  return from_bytes(secret);
}

core::Bytes ServerSecret::seal_storage_key(std::string_view username_key,
                                           const core::SecretBytes<32>& storage_key) const {
  // One key per account, so a sealed key copied onto another account's row
  // does not open there.
  core::aead::Key key;
  auto hasher = keyed_hasher(seal_key_);
  hasher.update(core::as_bytes(username_key));
  hasher.finalize(key.span());
  const auto nonce = core::random_array<core::aead::kNonceLen>();
  // The layout is nonce, 32 encrypted bytes, tag. open_storage_key() takes it apart in the same
  // order.
  core::Bytes out(nonce.size() + 32 + core::aead::kTagLen);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  core::aead::seal(key, nonce, storage_key.view(), out.data() + nonce.size());
  return out;
}

std::optional<core::SecretBytes<32>> ServerSecret::open_storage_key(std::string_view username_key,
                                                                    core::ByteView sealed) const {
  // The exact length is required first, since the copy and the subspan below assume that the nonce
  // is there.
  if (sealed.size() != core::aead::kNonceLen + 32 + core::aead::kTagLen) return std::nullopt;
  core::aead::Key key;
  auto hasher = keyed_hasher(seal_key_);
  hasher.update(core::as_bytes(username_key));
  hasher.finalize(key.span());
  core::aead::Nonce nonce;
  std::copy_n(sealed.begin(), nonce.size(), nonce.begin());
  core::SecretBytes<32> storage_key;
  // Fails when the entry was altered, belongs to another username key or was sealed under another
  // secret; the caller sees the same empty result for each.
  if (!core::aead::open(key, nonce, sealed.subspan(nonce.size()), storage_key.data())) {
    return std::nullopt;
  }
  return storage_key;
}

// Purpose and address are hashed with the code, so a code issued for one purpose or address does
// not match under another.
core::ByteArray<32> ServerSecret::code_hash(std::string_view purpose, std::string_view address,
                                            std::string_view code) const {
  auto hasher = keyed_hasher(code_key_);
  update_framed(hasher, purpose);
  update_framed(hasher, address);
  update_framed(hasher, code);
  return hasher.finalize();
}

}  // namespace tavoku::registry
