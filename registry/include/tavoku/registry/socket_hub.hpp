#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "tavoku/registry/notifier.hpp"

namespace tavoku::registry {

class WsSession;

// The open notification sockets of this process, by account. Thread-safe.
class SocketHub final : public Notifier {
 public:
  void add(AccountId account, std::shared_ptr<WsSession> session);
  void remove(AccountId account, const WsSession* session);
  // Closes every socket (at shutdown).
  void close_all();
  std::size_t socket_count() const;

  void notify(AccountId account, std::string message) override;
  void notify_many(std::span<const AccountId> accounts, std::string message) override;
  bool is_online(AccountId account) const override;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<AccountId, std::vector<std::shared_ptr<WsSession>>> sessions_;
  std::size_t count_ = 0;
};

}  // namespace tavoku::registry
