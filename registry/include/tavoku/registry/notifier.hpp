#pragma once

#include <string>

#include "tavoku/registry/storage.hpp"

namespace tavoku::registry {

// Pushes notifications to the open sockets of an account.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Queues one JSON text for every socket the account has open; does
  // nothing when it has none. Never blocks on the network.
  virtual void notify(AccountId account, std::string message) = 0;
  // Whether the account has a socket open right now.
  virtual bool is_online(AccountId account) const = 0;
};

}  // namespace tavoku::registry
