#include "tavoku/core/keystore.hpp"

#include <argon2.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/ucasemap.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tavoku/core/aead.hpp"
#include "tavoku/core/blake3.hpp"
#include "tavoku/core/hex.hpp"
#include "tavoku/core/random.hpp"
#include "tavoku/core/utf8.hpp"

namespace tavoku::core::keystore {
namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {'T', 'V', 'K', 'U'};
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kSaltOffset = 5;
constexpr std::size_t kNonceOffset = kSaltOffset + kSaltLen;
constexpr std::size_t kSealedOffset = kNonceOffset + aead::kNonceLen;
constexpr std::size_t kSeedLen = 32;
static_assert(kSealedOffset + kSeedLen + aead::kTagLen == kFileSize);

using File = std::array<std::uint8_t, kFileSize>;

std::string os_error_text(int errno_value) {
  return std::error_code(errno_value, std::system_category()).message();
}

// A file descriptor closed on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the failure a deferred write may surface here.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Result<aead::Key> derive_file_key(std::string_view password,
                                  std::span<const std::uint8_t, kSaltLen> salt) {
  aead::Key key;
  // argon2id_hash_raw runs one thread per lane, so the four lanes fill
  // memory in parallel.
  const int rc =
      argon2id_hash_raw(kArgon2Passes, kArgon2MemoryKib, kArgon2Lanes, password.data(),
                        password.size(), salt.data(), salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) {
    return fail(CoreError::keystore(std::string("argon2 kdf failed: ") + argon2_error_message(rc)));
  }
  return key;
}

const char* env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && is_valid_utf8(value) ? value : nullptr;
}

std::string lower_case(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                           &ucasemap_close);
  if (U_FAILURE(status)) return std::string(text);
  std::string out(text.size() * 3 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                           text.data(), static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) break;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(text);
}

}  // namespace

std::filesystem::path data_dir() {
  namespace fs = std::filesystem;
  fs::path dir;
  if (const char* custom = env_text("TAVOKU_DATA_DIR")) {
    dir = custom;
  } else if (const char* appdata = env_text("APPDATA")) {
    dir = fs::path(appdata) / "tavoku";
  } else if (const char* profile = env_text("USERPROFILE")) {
    dir = fs::path(profile) / "tavoku";
  } else if (const char* config = env_text("XDG_CONFIG_HOME"); config && *config == '/') {
    dir = fs::path(config) / "tavoku";
  } else if (const char* home = env_text("HOME"); home && *home != '\0') {
    dir = fs::path(home) / ".config" / "tavoku";
  } else {
    dir = fs::path(".") / "tavoku";
  }
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  return dir;
}

std::string file_name(std::string_view account) {
  const auto digest = blake3::hash(as_bytes(lower_case(account)));
  return "keystore_" + to_hex(ByteView(digest.data(), 8)) + ".menc";
}

std::filesystem::path path_for(std::string_view account) {
  return data_dir() / file_name(account);
}

Result<void> save(const Identity& identity, std::string_view password,
                  const std::filesystem::path& path) {
  if (password.empty()) return fail(CoreError::keystore("password must not be empty"));

  File file{};
  std::copy(kMagic.begin(), kMagic.end(), file.begin());
  file[4] = kVersion;
  const std::span<std::uint8_t, kSaltLen> salt(file.data() + kSaltOffset, kSaltLen);
  random_bytes(salt);
  auto key = derive_file_key(password, salt);
  if (!key) return fail(key.error());

  aead::Nonce nonce;
  random_bytes(nonce);
  std::copy(nonce.begin(), nonce.end(), file.begin() + kNonceOffset);
  aead::seal(*key, nonce, identity.secret_seed().view(), file.data() + kSealedOffset);
  key->wipe();

  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(CoreError::io(ec));
  }

  std::filesystem::path tmp = path;
  tmp.replace_extension("tmp");
  {
    // Owner-only: the file is sealed, but nobody else needs to read it.
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(CoreError::keystore(os_error_text(errno)));
    // The mode given to open applies only to a new file; one left behind by
    // an earlier failed save keeps its own, and the rename would carry that
    // mode over to the keystore. Set it before the secret is written.
    if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) {
      return fail(CoreError::keystore(os_error_text(errno)));
    }
    std::size_t written = 0;
    while (written < file.size()) {
      const ssize_t n = ::write(fd.get(), file.data() + written, file.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(CoreError::keystore(os_error_text(errno)));
      }
      written += static_cast<std::size_t>(n);
    }
    // The new file must be on disk before it replaces the old one, or a
    // crash could leave an empty keystore and the identity would be lost.
    if (::fsync(fd.get()) != 0 || fd.close() != 0) {
      return fail(CoreError::keystore(os_error_text(errno)));
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(CoreError::keystore(os_error_text(errno)));
  }
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir_fd.get() >= 0) {
    ::fsync(dir_fd.get());  // makes the rename itself durable; best effort
  }
  return {};
}

Result<Identity> load(std::string_view password, const std::filesystem::path& path) {
  if (password.empty()) return fail(CoreError::keystore("password must not be empty"));

  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(CoreError::io_from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(CoreError::io_from_errno(errno));
  if (S_ISDIR(st.st_mode)) return fail(CoreError::io_from_errno(EISDIR));
  // Read one byte more than a keystore holds, so any other size shows
  // without reading an arbitrarily large file.
  std::array<std::uint8_t, kFileSize + 1> buf{};
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(CoreError::io_from_errno(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != kFileSize) {
    const auto size = got > kFileSize && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size)
                                                        : static_cast<std::uint64_t>(got);
    return fail(
        CoreError::keystore("invalid keystore size: expected 81, got " + std::to_string(size)));
  }
  if (!std::equal(kMagic.begin(), kMagic.end(), buf.begin())) {
    return fail(CoreError::keystore("invalid keystore magic"));
  }
  if (buf[4] != kVersion) {
    return fail(CoreError::keystore("unsupported keystore version: " + std::to_string(buf[4])));
  }
  auto key = derive_file_key(
      password, std::span<const std::uint8_t, kSaltLen>(buf.data() + kSaltOffset, kSaltLen));
  if (!key) return fail(key.error());

  aead::Nonce nonce;
  std::copy_n(buf.begin() + kNonceOffset, aead::kNonceLen, nonce.begin());
  const ByteView sealed(buf.data() + kSealedOffset, kFileSize - kSealedOffset);
  SecretBytes<kSeedLen> seed;
  // The sealed part is fixed-size, so a plaintext of any other length than
  // a seed cannot authenticate: a wrong-length secret fails here too.
  if (!aead::open(*key, nonce, sealed, seed.data())) {
    return fail(CoreError::keystore("wrong password or corrupted keystore"));
  }
  return Identity::from_secret(seed);
}

}  // namespace tavoku::core::keystore
