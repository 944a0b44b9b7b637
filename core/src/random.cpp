/*
 * Fills buffers with random bytes from the operating system and initialises libsodium once per
 * process. Both abort the process on failure, so callers get no error to handle.
 */
#include "tavoku/core/random.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tavoku::core {

[[noreturn]] static void fatal(const char* what, const char* detail) {
  std::fprintf(stderr, "fatal: %s: %s\n", what, detail);
  std::fflush(stderr);
  std::abort();
}

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // One call may deliver fewer bytes than asked, so the loop asks again for the rest at offset
    // done.
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("operating-system random source failed", std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) fatal("libsodium", "could not be initialised");
  });
}

}  // namespace tavoku::core
