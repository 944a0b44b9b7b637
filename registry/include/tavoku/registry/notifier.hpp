#pragma once

#include <span>
#include <string>

#include "tavoku/registry/storage.hpp"

namespace tavoku::registry {

// Pushes notifications to the open sockets of an account.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Queues one JSON text for every socket the account has open; does
  // nothing when it has none. Never waits on a socket (a notifier shared
  // with other processes may wait on its database).
  virtual void notify(AccountId account, std::string message) = 0;
  // The same text for each of several accounts.
  virtual void notify_many(std::span<const AccountId> accounts, std::string message) {
    for (const auto account : accounts)
      notify(account, message);
  }
  // Whether the account may have a socket open right now: false only when
  // it certainly has none.
  virtual bool is_online(AccountId account) const = 0;
};

}  // namespace tavoku::registry
