/*
 * Keeps the open sessions of each account and passes messages to them. One mutex guards the map
 * and the socket count. Sending and closing copy the shared pointers out under it and call the
 * sessions after it is released, so a session removed meanwhile stays alive, and one that calls
 * back into the hub does not deadlock.
 */
#include "tavoku/registry/socket_hub.hpp"

#include <algorithm>

#include "tavoku/registry/ws_session.hpp"

namespace tavoku::registry {

void SocketHub::add(AccountId account, std::shared_ptr<WsSession> session) {
  std::lock_guard lock(mutex_);
  sessions_[account].push_back(std::move(session));
  ++count_;
}

void SocketHub::remove(AccountId account, const WsSession* session) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(account);
  if (it == sessions_.end()) return;
  auto& list = it->second;
  const auto before = list.size();
  std::erase_if(list, [&](const auto& s) { return s.get() == session; });
  // Lowered by the number really erased, so removing a session twice leaves the count right.
  count_ -= before - list.size();
  // is_online only asks whether the key exists, so an empty list must not stay in the map.
  if (list.empty()) sessions_.erase(it);
}

void SocketHub::close_all() {
  std::vector<std::shared_ptr<WsSession>> all;
  {
    std::lock_guard lock(mutex_);
    for (auto& [account, list] : sessions_)
      all.insert(all.end(), list.begin(), list.end());
  }
  for (auto& session : all)
    session->close();
}

std::size_t SocketHub::socket_count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void SocketHub::notify(AccountId account, std::string message) {
  std::vector<std::shared_ptr<WsSession>> targets;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(account);
    if (it == sessions_.end()) return;
    targets = it->second;
  }
  // One shared copy of the text for all of the account's sockets.
  auto shared = std::make_shared<const std::string>(std::move(message));
  for (auto& session : targets)
    session->deliver(shared);
}

void SocketHub::notify_many(std::span<const AccountId> accounts, std::string message) {
  std::vector<std::shared_ptr<WsSession>> targets;
  {
    std::lock_guard lock(mutex_);
    // Accounts without a session are skipped, and one listed twice gets the message twice.
    for (const auto account : accounts) {
      auto it = sessions_.find(account);
      if (it != sessions_.end())
        targets.insert(targets.end(), it->second.begin(), it->second.end());
    }
  }
  if (targets.empty()) return;
  auto shared = std::make_shared<const std::string>(std::move(message));
  for (auto& session : targets)
    session->deliver(shared);
}

bool SocketHub::is_online(AccountId account) const {
  std::lock_guard lock(mutex_);
  return sessions_.contains(account);
}

}  // namespace tavoku::registry
