#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "tavoku/registry/notifier.hpp"
#include "tavoku/registry/postgres_storage.hpp"

namespace tavoku::registry {

// Notifications for the sockets of every registry process that serves one
// PostgreSQL database. A notification goes at once to this process's own
// sockets (`local`) and is published with NOTIFY on a channel named after
// the database schema; every process LISTENs there on a connection of its
// own, on a thread of its own, and hands what the others published to its
// own sockets. See notification_wire.hpp for the payloads.
//
// Publishing waits for the database (one statement per payload, on a
// pooled connection), so the service's calls run on the blocking pool. A
// notification whose publishing fails reaches this process's sockets only,
// and one published while a listener is reconnecting is lost to that
// process; both are logged. Clients reload their lists when their socket
// reopens.
class SharedNotifier final : public Notifier {
 public:
  // Connects the listener and starts its thread; why not, for the operator.
  static std::expected<std::unique_ptr<SharedNotifier>, std::string> start(
      std::shared_ptr<pg::Pool> pool, Notifier& local);
  SharedNotifier(const SharedNotifier&) = delete;
  SharedNotifier& operator=(const SharedNotifier&) = delete;
  // Stops the listener and waits for its thread.
  ~SharedNotifier() override;

  void notify(AccountId account, std::string message) override;
  void notify_many(std::span<const AccountId> accounts, std::string message) override;
  // Another process may hold the account's sockets.
  bool is_online(AccountId) const override { return true; }

  // Deletes the rows of long notifications old enough that every listener
  // has read them (five minutes).
  void sweep();

  // The NOTIFY channel, for tests.
  const std::string& channel() const { return channel_; }

 private:
  class Listener;
  SharedNotifier(std::shared_ptr<pg::Pool> pool, Notifier& local, std::string origin,
                 std::string channel);

  std::shared_ptr<pg::Pool> pool_;
  Notifier& local_;
  const std::string origin_;   // this process, in each payload it publishes
  const std::string channel_;  // "tavoku_registry_" and a digest of the schema's name
  std::unique_ptr<Listener> listener_;
};

}  // namespace tavoku::registry
