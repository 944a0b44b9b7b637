#include "update_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "http_client.hpp"
#include "tavoku/app/update_settings.hpp"
#include "tavoku/app/version.hpp"
#include "tavoku/core/base64.hpp"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace tavoku::app::update {
namespace fs = std::filesystem;

namespace {

constexpr const char* kFeedVariable = "TAVOKU_UPDATE_URL";

void initialise_curl() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

struct Easy {
  CURL* handle = curl_easy_init();
  char error[CURL_ERROR_SIZE] = {};
  ~Easy() {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
  std::string describe(CURLcode code) const {
    return error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code));
  }
};

// Settings every updater request shares: only http(s), redirects only to
// https, bounded connect time.
void common_options(Easy& easy, const std::string& url, const Limits& limits) {
  CURL* h = easy.handle;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, easy.error);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Tavoku updater");
}

struct ManifestSink {
  std::string body;
  std::size_t max = 0;
  bool too_large = false;
  static std::size_t write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<ManifestSink*>(user);
    const std::size_t length = size * count;
    if (self->body.size() + length > self->max) {
      self->too_large = true;
      return 0;
    }
    self->body.append(data, length);
    return length;
  }
};

struct PackageSink {
  int fd = -1;
  CURL* handle = nullptr;
  std::uint64_t received = 0;
  std::uint64_t max = 0;
  bool too_large = false;
  std::string write_error;
  FileHash hash;
  const ChunkCallback* on_chunk = nullptr;

  static std::size_t write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<PackageSink*>(user);
    const std::size_t length = size * count;
    curl_off_t announced = -1;
    curl_easy_getinfo(self->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    const std::optional<std::uint64_t> total =
        announced >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(announced))
                       : std::nullopt;
    if (self->received + length > self->max || (total && *total > self->max)) {
      self->too_large = true;
      return 0;
    }
    for (std::size_t done = 0; done < length;) {
      const ssize_t n = ::write(self->fd, data + done, length - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        self->write_error = std::strerror(errno);
        return 0;
      }
      done += static_cast<std::size_t>(n);
    }
    self->hash.update(core::ByteView(reinterpret_cast<const std::uint8_t*>(data), length));
    self->received += length;
    if (*self->on_chunk) (*self->on_chunk)(length, total);
    return length;
  }
};

std::string errno_text(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

bool fsync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

CheckResult Updater::check() const {
  initialise_curl();
  Easy easy;
  if (easy.handle == nullptr) return std::unexpected("out of memory");
  ManifestSink sink;
  sink.max = config_.limits.max_manifest;
  common_options(easy, config_.endpoint, config_.limits);
  curl_easy_setopt(easy.handle, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(config_.limits.manifest_timeout.count()));
  curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, &ManifestSink::write);
  curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(easy.handle);
  if (sink.too_large) {
    return std::unexpected("the update manifest is larger than " + std::to_string(sink.max) +
                           " bytes");
  }
  if (code != CURLE_OK)
    return std::unexpected("could not fetch the update manifest: " + easy.describe(code));
  long status = 0;
  curl_easy_getinfo(easy.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    return std::unexpected("the update feed answered " + status_line(status));
  }
  auto manifest = parse_manifest(sink.body, config_.platform);
  if (!manifest) return std::unexpected(manifest.error());
  const auto current = parse_version(config_.current_version);
  if (!current) return std::unexpected("the running version is not a semantic version");
  if (*parse_version(manifest->version) > *current)
    return std::optional<Manifest>(std::move(*manifest));
  return std::optional<Manifest>();
}

std::expected<void, std::string> Updater::download_and_install(
    const Manifest& update, const ChunkCallback& on_chunk,
    const std::function<void()>& on_downloaded) const {
  if (auto refusal = address_refusal(update.url)) {
    return std::unexpected("the package address is refused: " + *refusal);
  }
  const auto minisig = core::base64_decode(update.signature);
  if (!minisig) return std::unexpected("the package signature is not base64");
  auto signature = parse_signature(core::as_text(*minisig));
  if (!signature) return std::unexpected(signature.error());
  if (signature->key_id != config_.public_key.key_id) {
    return std::unexpected("the package was signed with a different key");
  }

  struct stat program_stat {};
  if (::stat(config_.program.c_str(), &program_stat) != 0) {
    return std::unexpected(errno_text("cannot read the program file"));
  }
  // Beside the program, so the final rename stays on one file system.
  const fs::path dir = config_.program.parent_path();
  std::string temp =
      (dir / ("." + config_.program.filename().string() + ".update-XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::unexpected(errno_text("cannot create the download file"));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  bool keep = false;
  struct Cleanup {
    int fd;
    const std::string& path;
    const bool& keep;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!keep) ::unlink(path.c_str());
    }
  } cleanup{fd, temp, keep};

  initialise_curl();
  Easy easy;
  if (easy.handle == nullptr) return std::unexpected("out of memory");
  PackageSink sink;
  sink.fd = fd;
  sink.handle = easy.handle;
  sink.max = config_.limits.max_package;
  sink.on_chunk = &on_chunk;
  common_options(easy, update.url, config_.limits);
  curl_easy_setopt(easy.handle, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(easy.handle, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(config_.limits.download_timeout.count()));
  curl_easy_setopt(easy.handle, CURLOPT_LOW_SPEED_LIMIT, config_.limits.low_speed_bytes);
  curl_easy_setopt(easy.handle, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(config_.limits.low_speed_time.count()));
  curl_easy_setopt(easy.handle, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(config_.limits.max_package));
  curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, &PackageSink::write);
  curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(easy.handle);
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected("the package is larger than " + std::to_string(sink.max) + " bytes");
  }
  if (!sink.write_error.empty()) {
    return std::unexpected("cannot write the download: " + sink.write_error);
  }
  if (code != CURLE_OK) return std::unexpected("download failed: " + easy.describe(code));
  if (on_downloaded) on_downloaded();

  if (auto problem = verify(config_.public_key, *signature, sink.hash.finish())) {
    return std::unexpected(*problem);
  }
  if (::fchmod(fd, program_stat.st_mode & 07777) != 0) {
    return std::unexpected(errno_text("cannot set the package's permissions"));
  }
  if (::fsync(fd) != 0) return std::unexpected(errno_text("cannot write the package to disk"));
  if (::rename(temp.c_str(), config_.program.c_str()) != 0) {
    return std::unexpected(errno_text("cannot replace the program"));
  }
  keep = true;
  // The rename is done; a failed directory sync only weakens durability.
  fsync_directory(dir);
  return {};
}

std::expected<Updater, std::string> builtin_updater() {
  if (update_public_key().empty()) {
    return std::unexpected("no update signing key is built into this program");
  }
  auto key = parse_public_key_setting(update_public_key());
  if (!key) return std::unexpected(key.error());
  std::string endpoint;
  if (const char* custom = std::getenv(kFeedVariable); custom != nullptr && *custom != '\0') {
    endpoint = custom;
  } else {
    if (std::string_view(kFeedHost).empty() || std::string_view(kFeedRepository).empty()) {
      return std::unexpected("no update feed is built into this program");
    }
    endpoint = feed_address(kFeedHost, kFeedRepository);
  }
  if (auto refusal = address_refusal(endpoint)) {
    return std::unexpected("the update feed address is refused: " + *refusal);
  }
  std::error_code ec;
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find the program file: " + ec.message());
  Config config;
  config.endpoint = std::move(endpoint);
  config.public_key = *key;
  config.current_version = std::string(app_version());
  config.program = std::move(program);
  return Updater(std::move(config));
}

std::string restart(const fs::path& program) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t start = 0; start < cmdline.size();) {
    const auto end = cmdline.find('\0', start);
    args.push_back(cmdline.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (args.empty()) args.push_back(program.string());
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  // The new program opens its own sockets and files; none of ours may leak
  // into it (a listening socket would keep its port taken).
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(program.c_str(), argv.data());
  return errno_text("cannot start the new program");
}

}  // namespace tavoku::app::update
