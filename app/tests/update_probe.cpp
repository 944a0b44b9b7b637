// A stand-in program that updates itself: `probe install FEED KEY` runs
// install_update against FEED with the minisign key line KEY, printing each
// page event and the outcome. On success the new program replaces this file
// and is started with the same arguments.

#include <cstdio>
#include <filesystem>
#include <string>

#include "tavoku/app/version.hpp"
#include "update_commands.hpp"

namespace {

class PrintingSink final : public tavoku::app::EventSink {
 public:
  void emit(std::string_view event, const tavoku::app::Json& payload) override {
    std::printf("event %.*s %s\n", static_cast<int>(event.size()), event.data(),
                payload.dump().c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace tavoku::app;
  if (argc == 4 && std::string(argv[1]) == "install") {
    auto key = update::parse_public_key_line(argv[3]);
    if (!key) {
      std::printf("bad key: %s\n", key.error().c_str());
      return 2;
    }
    update::Config config;
    config.endpoint = argv[2];
    config.public_key = *key;
    config.current_version = std::string(app_version());
    config.program = std::filesystem::read_symlink("/proc/self/exe");
    PrintingSink sink;
    std::printf("running version %s\n", std::string(app_version()).c_str());
    auto result = update::install_update(update::Updater(std::move(config)), sink);
    if (result) {
      std::printf("result %s\n", result->dump().c_str());
    } else {
      std::printf("error %s\n", result.error().c_str());
    }
    return 1;
  }
  std::printf("usage: %s install FEED KEY\n", argv[0]);
  return 2;
}
