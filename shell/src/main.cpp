// The tavoku executable: the desktop window by default, or the same command
// bridge over stdio (--headless) or over a local WebSocket (--serve).

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "content_policy.hpp"
#include "headless.hpp"
#include "serve.hpp"
#include "tavoku/app/app_state.hpp"
#include "tavoku/app/command.hpp"
#include "tavoku/app/runtime.hpp"
#include "tavoku/app/startup.hpp"
#include "tavoku/app/version.hpp"
#include "tavoku/core/log.hpp"
#include "tavoku/shell/assets.hpp"
#include "window.hpp"

namespace {

using namespace tavoku;

constexpr std::string_view kTarget = "tavoku_desktop";
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

struct Options {
  enum class Mode { Window, Headless, Serve } mode = Mode::Window;
  std::uint16_t port = 0;
  shell::WindowOptions window;
};

[[noreturn]] void usage_error(const std::string& problem) {
  std::fprintf(stderr,
               "tavoku: %s\nusage: tavoku [--headless | --serve [PORT]] [--start-url URL] "
               "[--automation] [--version]\n",
               problem.c_str());
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--headless") {
      options.mode = Options::Mode::Headless;
    } else if (arg == "--serve") {
      options.mode = Options::Mode::Serve;
      if (i + 1 < argc && argv[i + 1][0] != '-') {
        char* end = nullptr;
        const long port = std::strtol(argv[++i], &end, 10);
        if (*end != '\0' || port < 0 || port > 65535)
          usage_error("invalid port " + std::string(argv[i]));
        options.port = static_cast<std::uint16_t>(port);
      }
    } else if (arg == "--start-url" && i + 1 < argc) {
      options.window.start_url = argv[++i];
    } else if (arg == "--automation") {
      options.window.automation = true;
    } else if (arg == "--version") {
      std::printf("%s %s\n", app::kProductName.data(), std::string(app::app_version()).c_str());
      std::exit(0);
    } else {
      usage_error("unknown option " + std::string(arg));
    }
  }
  return options;
}

// Runs fn on a thread with an 8 MiB stack and waits for it.
bool run_on_big_stack(std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
      },
      &fn);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  // The headless shell keeps stdout for its answers.
  if (auto problem =
          app::install_logging(options.mode == Options::Mode::Headless ? stderr : stdout)) {
    std::fprintf(stderr, "%s\n", problem->c_str());
    return EXIT_FAILURE;
  }
  TLOG(INFO, kTarget, "Tavoku starting...");

  auto* state = new app::AppState(app::resolve_registry_url());
  if (auto refusal = app::registry_address_refusal(state->registry_url)) {
    TLOG(WARN, kTarget, "the registry cannot be used: " + *refusal,
         {{"registry_url", state->registry_url}});
  } else if (options.mode != Options::Mode::Headless &&
             shell::registry_origins(state->registry_url).empty()) {
    TLOG(WARN, kTarget, "the registry address is not an http(s) URL; the page cannot reach it",
         {{"registry_url", state->registry_url}});
  }
  auto* table = new app::CommandTable(app::build_command_table());

  // The shell's context: check that the page is really embedded.
  bool page_present = false;
  if (!run_on_big_stack([&] { page_present = shell::find_asset("/index.html") != nullptr; })) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    return EXIT_FAILURE;
  }
  if (!page_present) {
    std::fprintf(stderr, "tavoku: the page is missing from this build\n");
    return EXIT_FAILURE;
  }

  // Started only now: every return above ends a process without threads.
  auto* runtime = new app::Runtime(2);

  int code = 0;
  switch (options.mode) {
    case Options::Mode::Headless:
      code = shell::run_headless(*state, *table, *runtime);
      break;
    case Options::Mode::Serve:
      code = shell::run_serve(*state, *table, *runtime, options.port);
      break;
    case Options::Mode::Window: {
      // Failures end the process like success does (below): the runtime's
      // threads are running, and destructors must not run under them.
      auto loaded = shell::run_window_module(*state, *table, *runtime, options.window);
      if (!loaded) {
        std::fprintf(stderr, "tavoku: the application could not run: %s\n", loaded.error().c_str());
        code = EXIT_FAILURE;
      } else if (!*loaded) {
        std::fprintf(stderr, "tavoku: the application could not run: no display (try --serve)\n");
        code = EXIT_FAILURE;
      } else {
        code = **loaded;
      }
      break;
    }
  }
  // The node is stopped (it gives back the router's port mappings); other
  // background tasks are not drained: the process simply ends.
  app::stop_node(*state, std::chrono::seconds(12));
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}
