// tavoku-registry: accounts, the friend graph, published addresses and
// notifications for Tavoku clients.

#include <signal.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "tavoku/core/clock.hpp"
#include "tavoku/core/log.hpp"
#include "tavoku/core/random.hpp"
#include "tavoku/registry/blocking_pool.hpp"
#include "tavoku/registry/config.hpp"
#include "tavoku/registry/http_server.hpp"
#include "tavoku/registry/mailer.hpp"
#include "tavoku/registry/postgres_state.hpp"
#include "tavoku/registry/postgres_storage.hpp"
#include "tavoku/registry/registry_service.hpp"
#include "tavoku/registry/server_secret.hpp"
#include "tavoku/registry/shared_notifier.hpp"
#include "tavoku/registry/socket_hub.hpp"
#include "tavoku/registry/storage.hpp"

namespace {

namespace asio = boost::asio;
namespace log = tavoku::core::log;
using namespace tavoku::registry;

constexpr const char* kTarget = "tavoku_registry";

// Returns false if the filter can't be built or the logger can't be installed. Single bad
// directives are only collected, and reported at the end.
bool install_logging() {
  std::vector<std::string> ignored;
  // TAVOKU_LOG decides alone; without it, info and above.
  const char* directives = std::getenv("TAVOKU_LOG");
  // A variable that is set but empty counts as not set.
  if (directives == nullptr || directives[0] == '\0') directives = "info";
  auto filter = log::build_filter(directives, {}, &ignored);
  if (!filter) return false;
  // stdout is for the machine-readable events; logs go to stderr.
  std::vector<std::unique_ptr<log::Sink>> sinks;
  const char* no_color = std::getenv("NO_COLOR");
  // Colour needs a terminal on stderr, so a log sent to a file has no escape codes, and NO_COLOR
  // unset or empty.
  const bool colour = (no_color == nullptr || no_color[0] == '\0') && isatty(fileno(stderr));
  sinks.push_back(std::make_unique<log::ConsoleSink>(stderr, colour));
  if (!log::install(std::make_unique<log::Logger>(std::move(*filter), std::move(sinks)))) {
    return false;
  }
  // Has to wait until here: before install there is no logger to carry the warnings.
  for (const auto& directive : ignored) {
    TLOG(WARN, kTarget, "ignoring invalid log filter directive", {{"directive", directive}});
  }
  return true;
}

// Every open socket is a descriptor; the soft limit is often far below what
// a server with thousands of clients needs.
void raise_descriptor_limit() {
  rlimit limit{};
  // Does nothing if the soft limit is already at the hard one. A failure is no reason to stop: the
  // server runs on with the limit it has.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const auto before = limit.rlim_cur;
  // A process may raise its soft limit up to the hard one without special rights.
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) == 0) {
    TLOG(DEBUG, kTarget, "raised descriptor limit",
         {{"from", static_cast<std::uint64_t>(before)},
          {"to", static_cast<std::uint64_t>(limit.rlim_cur)}});
  }
}

// Calls waiting for a database thread at most; past that a call gets 503.
constexpr std::size_t kMaxWaitingCalls = 1024;

// Takes sweep by value so that it lives in the coroutine's frame. The first sweep comes after a
// minute, not at the start.
asio::awaitable<void> sweep_periodically(std::function<void()> sweep) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    // Set again only after sweep has returned, so a slow sweep run in place delays the next one
    // and does not overlap it.
    timer.expires_after(std::chrono::seconds(60));
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    const auto waited = co_await std::move(waiting);
    // An error here means the wait was cancelled, which ends the loop.
    if (std::get<0>(waited)) co_return;
    sweep();
  }
}

// Where the state lives: one SQLite file and this process's memory, or a
// PostgreSQL database shared with other processes.
struct Backend {
  // Also tells run which backend it has: shared notifications and the call threads exist only when
  // this is set.
  std::shared_ptr<pg::Pool> pool;  // PostgreSQL only
  std::unique_ptr<Storage> storage;
  std::unique_ptr<StateStore> state;
};

std::expected<Backend, std::string> open_backend(const Config& config) {
  Backend backend;
  if (!is_postgres_location(config.database)) {
    auto storage = open_storage(config.database);
    if (!storage) return std::unexpected(storage.error());
    backend.storage = std::move(*storage);
    backend.state = make_memory_state_store();
    return backend;
  }
  // Refused here because run would otherwise append ".secret" to the database URI and use that as
  // a file path.
  if (config.secret_file.empty()) {
    return std::unexpected(std::string(
        "a PostgreSQL database needs --secret-file: every process serving it must use the same "
        "secret"));
  }
  PostgresOptions options;
  options.connections = config.db_connections;
  auto pool = open_postgres_pool(config.database, options);
  if (!pool) return std::unexpected(pool.error());
  backend.pool = std::move(*pool);
  // Storage and state share one pool, so --db-connections bounds the two together.
  backend.storage = make_postgres_storage(backend.pool);
  backend.state = make_postgres_state_store(backend.pool);
  return backend;
}

void print_event_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // On a pipe stdout is buffered in blocks; without the flush a supervisor could wait for the line
  // indefinitely.
  std::fflush(stdout);
}

// Returns the exit status. Objects are declared before the ones built on them, because locals are
// destroyed in reverse order; keep that in mind when moving a line.
int run(const Config& config) {
  auto backend = open_backend(config);
  if (!backend) {
    TLOG(ERROR, kTarget, "cannot open the database", {{"error", backend.error()}});
    return EXIT_FAILURE;
  }
  const bool in_memory = config.database == ":memory:";
  std::optional<ServerSecret> secret;
  // An in-memory database with an explicit --secret-file takes the other branch and uses that
  // file.
  if (in_memory && config.secret_file.empty()) {
    // Nothing outlives the process, so neither need the secret.
    tavoku::core::SecretBytes<32> bytes;
    tavoku::core::random_bytes(bytes.span());
    secret = ServerSecret::from_bytes(bytes);
  } else {
    // With the default database this gives tavoku-registry.db.secret.
    const auto path = config.secret_file.empty() ? config.database + ".secret" : config.secret_file;
    auto loaded = ServerSecret::load_or_create(path);
    if (!loaded) {
      TLOG(ERROR, kTarget, "cannot load the server secret", {{"error", loaded.error()}});
      return EXIT_FAILURE;
    }
    secret = std::move(*loaded);
  }

  std::unique_ptr<Mailer> mailer;
  if (config.mailer == MailerKind::Smtp) {
    // The environment is read only when smtp is chosen, so missing mail settings don't trouble the
    // console mailer.
    auto settings = smtp_settings_from_environment();
    if (!settings) {
      TLOG(ERROR, kTarget, "invalid mail settings", {{"error", settings.error()}});
      return EXIT_FAILURE;
    }
    mailer = make_smtp_mailer(std::move(*settings));
  } else {
    mailer = make_console_mailer(stdout);
  }

  // hardware_concurrency may return 0 when it can't tell, hence the floor of one.
  const unsigned threads =
      config.threads != 0 ? config.threads : std::max(1u, std::thread::hardware_concurrency());
  asio::io_context io(static_cast<int>(threads));
  tavoku::core::SystemClock clock;
  SocketHub hub;
  std::unique_ptr<SharedNotifier> shared_notifier;
  // With a shared database a user's socket may be held by another process, so notifications go
  // through SharedNotifier, which is also given the local hub.
  if (backend->pool) {
    auto started = SharedNotifier::start(backend->pool, hub);
    if (!started) {
      TLOG(ERROR, kTarget, "cannot listen for notifications", {{"error", started.error()}});
      return EXIT_FAILURE;
    }
    shared_notifier = std::move(*started);
  }
  // The cast gives both arms of the conditional the type Notifier, so the result is a reference to
  // one of the two objects.
  Notifier& notifier = shared_notifier ? static_cast<Notifier&>(*shared_notifier) : hub;
  RegistryService service(*backend->storage, *secret, *mailer, notifier, clock, config.limits,
                          *backend->state);
  // With PostgreSQL every call waits on the server, so the calls run on
  // threads of their own, each holding up to two pooled connections (a
  // signed change keeps its record's transaction open while it runs).
  std::optional<BlockingPool> calls;
  if (backend->pool) {
    // 16 connections give 8 threads, which at two connections each use the whole pool; the minimum
    // of 2 gives one thread.
    calls.emplace(static_cast<unsigned>(std::max<std::size_t>(1, config.db_connections / 2)),
                  kMaxWaitingCalls);
    // Set before the server starts, so it is in place for the first call. The client gets a 503
    // from HttpServer; the cause shows up only in this log.
    calls->on_exception = [](std::exception_ptr error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        TLOG(ERROR, kTarget, "call failed", {{"error", e.what()}});
      } catch (...) {
        TLOG(ERROR, kTarget, "call failed");
      }
    };
  }
  HttpServer server(io, service, hub, config.http, calls ? &*calls : nullptr);
  // From here on connections can queue up, but none is served until io.run below.
  auto port = server.start();
  if (!port) {
    TLOG(ERROR, kTarget, "cannot start", {{"error", port.error()}});
    return EXIT_FAILURE;
  }
  // Ready for a stop before anyone is told where to connect: a supervisor
  // may stop the server as soon as it has read the line below.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    // Set when the wait was cancelled, not when a signal came.
    if (ec) return;
    TLOG(INFO, kTarget, "stopping");
    server.stop();
    // Makes each io.run return, which lets the joins below finish.
    io.stop();
  });
  // Prints the port start returned, so with --port 0 this is where a supervisor learns it.
  print_event_line(R"({"event":"listening","port":)" + std::to_string(*port) + "}");
  TLOG(INFO, kTarget, "listening",
       {{"bind", config.http.bind}, {"port", *port}, {"threads", threads}});

  std::function<void()> sweep = [&service] { service.sweep(); };
  if (calls) {
    // Posted to the call threads so that waiting on PostgreSQL does not hold up an io thread.
    // shared_notifier is not null here: it and calls are both made exactly when backend->pool is
    // set.
    sweep = [&] {
      calls->post([&] {
        service.sweep();
        shared_notifier->sweep();
      });
    };
  }
  asio::co_spawn(io, sweep_periodically(std::move(sweep)), asio::detached);

  std::vector<std::thread> pool;
  // Counts from 1 because this thread runs the io_context too: with 4 threads, three are started.
  for (unsigned i = 1; i < threads; ++i)
    pool.emplace_back([&] { io.run(); });
  io.run();
  // Joined before the locals go, as the threads use them; destroying a thread that was not joined
  // would also terminate the process.
  for (auto& t : pool)
    t.join();
  return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  // Skips the program name. With an argc of 0 the span is empty and argv + 1 is not read.
  auto config = parse_command_line({argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)});
  if (!config) {
    std::fprintf(stderr, "tavoku-registry: %s\n%s", config.error().c_str(), usage_text().c_str());
    // Differs from EXIT_FAILURE so that a script can tell a wrong command line from a failed
    // start.
    return 2;
  }
  // Comes before logging and the database, so asking for help creates no files.
  if (config->help) {
    std::fputs(usage_text().c_str(), stdout);
    return EXIT_SUCCESS;
  }
  if (!install_logging()) {
    std::fputs("tavoku-registry: cannot install logging\n", stderr);
    return EXIT_FAILURE;
  }
  // Otherwise writing to a pipe or socket whose reader has gone could kill the process; now the
  // write returns an error.
  signal(SIGPIPE, SIG_IGN);
  // Placed after install_logging because it logs the change, and before run because run opens the
  // sockets that need the descriptors.
  raise_descriptor_limit();
  return run(*config);
}
