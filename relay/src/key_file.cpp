/*
 * Reads the relay's secret seed from a hex file, or makes one on the first start.
 * load_or_create_key tries to open the file first and turns to create() only when that reports it
 * missing. What is read goes through one OpenFile buffer, is trimmed and decoded, and is then
 * checked against the file's mode. Plain copies of the seed are wiped once it is in a SecretBytes.
 */
#include "tavoku/relay/key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tavoku/core/hex.hpp"
#include "tavoku/core/identity.hpp"
#include "tavoku/core/random.hpp"
#include "tavoku/p2p/multiformats/peer_id.hpp"

namespace tavoku::relay {
namespace {

// 64 hex characters, a newline, and room to notice anything longer.
constexpr std::size_t kMaxKeyFileLen = 128;
constexpr std::size_t kKeyLineLen = 65;

// Reads errno, so call it before anything else that may change errno.
std::string system_error(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Closes the descriptor and wipes what was read, however we leave.
struct OpenFile {
  int fd = -1;
  char text[kMaxKeyFileLen + 1] = {};
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
    sodium_memzero(text, sizeof(text));
  }
};

std::expected<core::SecretBytes<32>, std::string> create(const std::string& path) {
  OpenFile file;
  // O_EXCL makes this fail if another process created the file since the first open, so its key is
  // not overwritten. The mode is given at creation, which leaves no moment with wider access.
  file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (file.fd < 0) return std::unexpected(system_error("cannot create key file", path));
  auto fresh = core::random_array<32>();
  core::SecretBytes<32> seed{core::ByteView(fresh)};
  sodium_memzero(fresh.data(), fresh.size());
  std::string hex = core::to_hex(seed.view()) + "\n";
  std::memcpy(file.text, hex.data(), hex.size());
  sodium_memzero(hex.data(), hex.size());
  const auto length = static_cast<ssize_t>(kKeyLineLen);
  // A short write counts as failure too. The partial file is removed, since the next start would
  // find it and refuse it instead of making a new key.
  if (::write(file.fd, file.text, kKeyLineLen) != length || ::fsync(file.fd) != 0) {
    const auto error = system_error("cannot write key file", path);
    ::unlink(path.c_str());
    return std::unexpected(error);
  }
  return seed;
}

}  // namespace

std::expected<core::SecretBytes<32>, std::string> load_or_create_key(const std::string& path) {
  OpenFile file;
  // With O_NOFOLLOW a symbolic link as the last part of the path is an error, even a dangling one,
  // so it does not lead to create().
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (file.fd < 0) {
    if (errno == ENOENT) return create(path);
    return std::unexpected(system_error("cannot open key file", path));
  }
  struct stat info {};
  // Asks about the open descriptor, not the path, so the mode belongs to the very file being read.
  if (::fstat(file.fd, &info) != 0) return std::unexpected(system_error("cannot stat", path));
  if (!S_ISREG(info.st_mode)) return std::unexpected("key file " + path + " is not a regular file");
  std::size_t length = 0;
  // One read may return less than the whole file. A 65-byte key file takes a read of 65 and then
  // one of 0, which ends the loop.
  for (;;) {
    const auto n = ::read(file.fd, file.text + length, kMaxKeyFileLen - length);
    if (n < 0) return std::unexpected(system_error("cannot read key file", path));
    if (n == 0 || length + static_cast<std::size_t>(n) >= kMaxKeyFileLen) {
      length += static_cast<std::size_t>(n);
      break;
    }
    length += static_cast<std::size_t>(n);
  }
  std::string_view text(file.text, length);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.remove_suffix(1);
  auto bytes = core::from_hex_array<32>(text);
  if (!bytes) return std::unexpected("key file " + path + " does not hold 64 hex characters");
  core::SecretBytes<32> seed{core::ByteView(*bytes)};
  sodium_memzero(bytes->data(), bytes->size());
  // Comes after decoding because the exception depends on which key the file holds. Mode 0640 or
  // 0644 gets here; 0600 and 0400 do not.
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    // The development key is published with the sources; its file may be
    // as readable as they are. Any other key must be the owner's alone.
    const auto peer = p2p::PeerId::from_public_key(core::Identity::from_secret(seed).public_key());
    if (peer.to_text() != kDevelopmentPeerId) {
      return std::unexpected("key file " + path +
                             " may be read by others than its owner; chmod 600 it");
    }
  }
  return seed;
}

}  // namespace tavoku::relay
