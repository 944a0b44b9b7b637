/*
 * Delivers notifications to local sockets and, through PostgreSQL's LISTEN/NOTIFY, to other
 * processes on the same schema. notify_many() delivers locally first, then publishes short
 * messages as payloads and long ones as table rows with a NOTIFY that points at them. A Listener
 * thread with its own connection receives what others publish and passes it to the local notifier.
 * Each process has a random origin by which it skips its own notifications. start() builds
 * everything, and the destructor stops the thread before the shared members go.
 */
#include "tavoku/registry/shared_notifier.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "pg_connection.hpp"
#include "tavoku/core/blake3.hpp"
#include "tavoku/core/hex.hpp"
#include "tavoku/core/log.hpp"
#include "tavoku/core/random.hpp"
#include "tavoku/registry/notification_wire.hpp"

namespace tavoku::registry {
namespace {

namespace wire = notification_wire;
using pg::Params;
using pg::Statement;

constexpr const char* kTarget = "tavoku_registry::notifications";

constexpr Statement kPublish{"notify_publish", "SELECT pg_notify($1, $2)"};
// The row and the NOTIFY that points at it in one statement.
constexpr Statement kPublishBody{
    "notify_publish_body",
    "WITH body AS (INSERT INTO notification_bodies (payload, created_at)"
    " VALUES ($2, EXTRACT(EPOCH FROM now())::bigint) RETURNING id)"
    " SELECT pg_notify($1, $3 || '|#' || id) FROM body"};
// The size limit is part of the query, so a row that is too long is never fetched and looks like a
// missing one.
constexpr Statement kReadBody{
    "notify_read_body",
    "SELECT payload FROM notification_bodies WHERE id = $1 AND octet_length(payload) <= $2"};
// Rows older than 300 seconds go. Both the insert and this statement use the database's clock, so
// differences between the processes' clocks do not matter.
constexpr Statement kSweepBodies{
    "notify_sweep_bodies",
    "DELETE FROM notification_bodies WHERE created_at < EXTRACT(EPOCH FROM now())::bigint - 300"};
constexpr Statement kSchema{"notify_schema", "SELECT current_schema()"};

// Waits between attempts to reconnect a lost listener, growing to a bound.
constexpr auto kFirstRetry = std::chrono::milliseconds(200);
// Doubling from 200 ms gives waits of 200, 400, 800, 1600, 3200 and 6400 ms, then 10 seconds from
// there on.
constexpr auto kLastRetry = std::chrono::seconds(10);

// Processes on one database but on different schemas are different
// services: each schema has a channel of its own. The digest keeps the name
// short (channel names end at 63 bytes) and plain.
std::string channel_for(std::string_view schema) {
  // Eight bytes become 16 hex digits, which with the 16-character prefix makes a name of 32 bytes.
  core::ByteArray<8> digest;
  core::blake3::Hasher().update(core::as_bytes(schema)).finalize(digest);
  return "tavoku_registry_" + core::to_hex(digest);
}

std::string random_origin() {
  core::ByteArray<wire::kOriginLength / 2> bytes;
  core::random_bytes(bytes);
  return core::to_hex(bytes);
}

std::string listen_statement(pg::Connection& connection, const std::string& channel) {
  std::string sql;
  // LISTEN takes no query parameters, so the name has to be quoted into the text. If quoting fails
  // the result stays empty, which connect() reports as an error.
  if (char* quoted = PQescapeIdentifier(connection.raw(), channel.data(), channel.size())) {
    sql = std::string("LISTEN ") + quoted;
    PQfreemem(quoted);
  }
  return sql;
}

}  // namespace

// The thread that LISTENs and hands what other processes published to the
// local sockets. It owns its connection; stop() wakes it through an
// eventfd and waits for it.
class SharedNotifier::Listener {
 public:
  Listener(const SharedNotifier& owner, std::unique_ptr<pg::Connection> connection, int wake)
      : owner_(owner), connection_(std::move(connection)), wake_(wake) {
    // Started in the constructor body, after the other members are set, because run() uses them at
    // once. The owner must be fully constructed too, as the thread reads its pool, channel and
    // origin.
    thread_ = std::thread([this] { run(); });
  }
  ~Listener() {
    // Nothing reads the eventfd back to zero, so it stays readable and the thread sees the stop at
    // its next poll even if it is busy now. The descriptor is closed only after the join, while
    // nobody can still be polling it.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(wake_);
  }

  // A connection listening on `channel`, or why not.
  static std::expected<std::unique_ptr<pg::Connection>, std::string> connect(
      const std::string& conninfo, const std::string& channel) {
    auto connection = pg::Connection::open(conninfo);
    if (!connection) return std::unexpected(connection.error());
    const auto sql = listen_statement(**connection, channel);
    if (sql.empty()) return std::unexpected(std::string("cannot quote the channel name"));
    auto listening = (*connection)->run_fixed(sql.c_str());
    if (!listening.ok()) return std::unexpected("cannot listen: " + listening.error());
    return connection;
  }

 private:
  void run() {
    auto retry = kFirstRetry;
    while (true) {
      // Catches a connection that broke outside the wait below, such as while read_body() was
      // running its query.
      if (connection_ && connection_->broken()) {
        TLOG(WARN, kTarget,
             "notification listener lost its connection; notifications from other processes "
             "are missed until it is back",
             {{"error", connection_->error()}});
        connection_.reset();
      }
      if (!connection_) {
        // The wait comes before each attempt, the first included, and doubles as the stop check
        // while there is no connection to poll.
        if (wait_for_wake(static_cast<int>(retry.count()))) return;
        auto connection = connect(owner_.pool_->conninfo(), owner_.channel_);
        if (!connection) {
          TLOG(WARN, kTarget, "cannot reconnect the notification listener",
               {{"error", connection.error()}});
          retry = std::min<std::chrono::milliseconds>(retry * 2, kLastRetry);
          continue;
        }
        connection_ = std::move(*connection);
        retry = kFirstRetry;
        TLOG(INFO, kTarget, "notification listener reconnected");
      }
      // Built anew each round because a reconnect brings a different socket.
      pollfd fds[2] = {{connection_->socket(), POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        TLOG(ERROR, kTarget, "notification listener cannot wait", {{"errno", errno}});
        return;
      }
      // Stopping takes precedence over notifications that arrived at the same time.
      if (fds[1].revents != 0) return;
      if (PQconsumeInput(connection_->raw()) == 0) {
        TLOG(WARN, kTarget,
             "notification listener lost its connection; notifications from other processes "
             "are missed until it is back",
             {{"error", connection_->error()}});
        connection_.reset();
        continue;
      }
      // Drains all that libpq has buffered, since poll() would not report data already taken off
      // the socket. Notifications that arrive during a query in handle() are also picked up by
      // this loop.
      while (PGnotify* notification = PQnotifies(connection_->raw())) {
        handle(notification->relname, notification->extra);
        PQfreemem(notification);
      }
    }
  }

  // True when woken to stop; otherwise after `milliseconds`.
  bool wait_for_wake(int milliseconds) {
    pollfd fd{wake_, POLLIN, 0};
    // An interrupted or failed poll counts as not woken; the wait merely ends early.
    return ::poll(&fd, 1, milliseconds) > 0;
  }

  void handle(std::string_view channel, std::string_view payload) {
    if (channel != owner_.channel_) return;
    auto parsed = wire::parse_payload(payload);
    if (!parsed) {
      TLOG(WARN, kTarget, "ignoring a malformed notification", {{"bytes", payload.size()}});
      return;
    }
    std::optional<wire::Delivery> delivery;
    if (auto* direct = std::get_if<wire::Delivery>(&*parsed)) {
      if (direct->origin == owner_.origin_) return;  // delivered when published
      delivery = std::move(*direct);
    } else {
      const auto& reference = std::get<wire::BodyReference>(*parsed);
      // Checked before the row is read, so a process does not query for its own long messages.
      if (reference.origin == owner_.origin_) return;
      delivery = read_body(reference);
    }
    // Goes straight to the local notifier. The owner's notify_many() would publish the message
    // again, and processes would pass it back and forth.
    if (delivery) owner_.local_.notify_many(delivery->accounts, std::move(delivery->message));
  }

  std::optional<wire::Delivery> read_body(const wire::BodyReference& reference) {
    // Runs on the listener's own connection, so reading a long message takes no lease from the
    // pool.
    auto row = connection_->run(
        kReadBody,
        Params().integer(reference.id).integer(static_cast<std::int64_t>(wire::kMaxBody)));
    // No row also covers one already swept or longer than kMaxBody. The message is then dropped
    // for this process's sockets, and the listener carries on.
    if (!row.ok() || row.rows() != 1) {
      TLOG(WARN, kTarget, "cannot read a long notification",
           {{"id", reference.id}, {"error", row.error()}});
      return std::nullopt;
    }
    auto delivery = wire::parse_body(reference.origin, row.text(0, 0));
    if (!delivery) TLOG(WARN, kTarget, "ignoring a malformed long notification");
    return delivery;
  }

  const SharedNotifier& owner_;
  std::unique_ptr<pg::Connection> connection_;  // null while reconnecting
  const int wake_;
  std::thread thread_;
};

SharedNotifier::SharedNotifier(std::shared_ptr<pg::Pool> pool, Notifier& local, std::string origin,
                               std::string channel)
    : pool_(std::move(pool)),
      local_(local),
      origin_(std::move(origin)),
      channel_(std::move(channel)) {}

std::expected<std::unique_ptr<SharedNotifier>, std::string> SharedNotifier::start(
    std::shared_ptr<pg::Pool> pool, Notifier& local) {
  std::string schema;
  {
    // The inner scope returns the lease to the pool before the listener's separate connection is
    // opened.
    auto lease = pool->acquire();
    if (!lease) return std::unexpected(lease.error());
    auto found = (*lease)->run(kSchema);
    // current_schema() is null when the search path names no existing schema, and then there is no
    // channel to choose.
    if (!found.ok() || found.rows() != 1 || found.is_null(0, 0)) {
      return std::unexpected("cannot tell the database schema: " + found.error());
    }
    schema = found.text(0, 0);
  }
  const auto channel = channel_for(schema);
  // Listening begins before the object exists, so a first failure is returned to the caller; only
  // later losses are retried in the background.
  auto connection = Listener::connect(pool->conninfo(), channel);
  if (!connection) return std::unexpected(connection.error());
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return std::unexpected(std::string("cannot make an eventfd"));
  std::unique_ptr<SharedNotifier> notifier(
      new SharedNotifier(std::move(pool), local, random_origin(), channel));
  // The listener keeps a reference to the notifier, so the notifier must stay at this address; the
  // unique_ptr lets ownership move without moving the object. The listener also takes over the
  // eventfd and closes it.
  notifier->listener_ = std::make_unique<Listener>(*notifier, std::move(*connection), wake);
  return notifier;
}

SharedNotifier::~SharedNotifier() {
  // Joins the thread while the pool, the channel and the origin it reads are still alive.
  listener_.reset();
}

void SharedNotifier::notify(AccountId account, std::string message) {
  notify_many(std::span<const AccountId>(&account, 1), std::move(message));
}

void SharedNotifier::notify_many(std::span<const AccountId> accounts, std::string message) {
  // Encoded before the message is moved into the local delivery on the next line.
  const auto encoded = wire::encode(origin_, accounts, message);
  local_.notify_many(accounts, std::move(message));
  // With nothing to publish, no connection is leased.
  if (encoded.payloads.empty() && encoded.bodies.empty()) return;
  auto lease = pool_->acquire();
  // Local sockets have been served by now, so a failure from here on costs only the other
  // processes their copy. It is logged and not retried.
  if (!lease) {
    TLOG(WARN, kTarget, "cannot publish a notification", {{"error", lease.error()}});
    return;
  }
  for (const auto& payload : encoded.payloads) {
    auto sent = (*lease)->run(kPublish, Params().text(channel_).text(payload));
    if (!sent.ok()) {
      TLOG(WARN, kTarget, "cannot publish a notification", {{"error", sent.error()}});
      return;
    }
  }
  for (const auto& body : encoded.bodies) {
    // The statement joins origin and row id itself: row 42 is announced as the origin followed by
    // "|#42". Insert and NOTIFY share one statement, so listeners hear of the row only once it is
    // committed.
    auto sent = (*lease)->run(kPublishBody, Params().text(channel_).text(body).text(origin_));
    if (!sent.ok()) {
      TLOG(WARN, kTarget, "cannot publish a long notification", {{"error", sent.error()}});
      return;
    }
  }
}

void SharedNotifier::sweep() {
  auto lease = pool_->acquire();
  // Without a connection the old rows simply stay until a later sweep.
  if (!lease) return;
  if (auto swept = (*lease)->run(kSweepBodies); !swept.ok()) {
    TLOG(WARN, kTarget, "cannot delete old notification rows", {{"error", swept.error()}});
  }
}

}  // namespace tavoku::registry
