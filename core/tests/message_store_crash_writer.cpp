// Stores message after message into the store folder given as the first
// argument, starting at the number given as the second, and writes each
// number to stdout once its store call has returned. The crash test kills
// it at a random moment and then checks every reported message.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "message_store_crash_common.hpp"

int main(int argc, char** argv) {
  using namespace tavoku::core;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s STORE_FOLDER FIRST_INDEX\n", argv[0]);
    return 2;
  }
  const std::uint64_t first = std::strtoull(argv[2], nullptr, 10);
  auto store = MessageStore::open(argv[1], crash_test::storage_key(),
                                  {.initial_map_bytes = crash_test::kInitialMapBytes});
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().to_string().c_str());
    return 1;
  }
  // Bounded, in case nobody comes to kill us.
  for (std::uint64_t i = first; i < first + 100'000; ++i) {
    if (auto stored = store->store_message(crash_test::peer(), crash_test::record(i)); !stored) {
      std::fprintf(stderr, "store %llu: %s\n", static_cast<unsigned long long>(i),
                   stored.error().to_string().c_str());
      return 1;
    }
    // Unbuffered, so nothing that returned is still waiting in our memory
    // when the kill comes.
    const std::string line = std::to_string(i) + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return 1;
    }
  }
  return 0;
}
