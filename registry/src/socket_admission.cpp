/*
 * Limits how many notification sockets are open in total, per account and per address. admit tests
 * all three counts and raises them under one lock, then hands out a Ticket that stands for the
 * place. Releasing, destroying or overwriting the ticket lowers the same counts again.
 */
#include "tavoku/registry/socket_admission.hpp"

#include <mutex>
#include <unordered_map>

namespace tavoku::registry {

// Shared with the tickets, so that a socket ending after the admission is
// gone (at shutdown) still has something to give its place back to.
struct SocketAdmission::Counts {
  explicit Counts(SocketLimits l) : limits(l) {}

  // Both maps drop a key when its count reaches zero, so neither holds more
  // keys than there are open sockets.
  void give_back(AccountId account, const std::string& address) {
    std::lock_guard lock(mutex);
    if (auto it = by_account.find(account); it != by_account.end() && --it->second == 0) {
      by_account.erase(it);
    }
    if (auto it = by_address.find(address); it != by_address.end() && --it->second == 0) {
      by_address.erase(it);
    }
    --total;
  }

  const SocketLimits limits;
  mutable std::mutex mutex;
  std::unordered_map<AccountId, std::size_t> by_account;
  std::unordered_map<std::string, std::size_t> by_address;
  std::size_t total = 0;
};

SocketAdmission::Ticket& SocketAdmission::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // The place held so far goes back first. Moving the pointer then leaves the other ticket
    // empty, so its destructor gives nothing back.
    release();
    counts_ = std::move(other.counts_);
    account_ = other.account_;
    address_ = std::move(other.address_);
  }
  return *this;
}

SocketAdmission::Ticket::~Ticket() {
  release();
}

void SocketAdmission::Ticket::release() {
  if (counts_) counts_->give_back(account_, address_);
  // An empty pointer makes a second release do nothing, so a release followed by the destructor
  // lowers the counts only once.
  counts_.reset();
}

SocketAdmission::SocketAdmission(SocketLimits limits) : counts_(std::make_shared<Counts>(limits)) {}

std::expected<SocketAdmission::Ticket, ApiError> SocketAdmission::admit(AccountId account,
                                                                        std::string_view address) {
  auto& c = *counts_;
  std::string key(address);
  std::lock_guard lock(c.mutex);
  // Tested before counting: with a limit of 2, sockets are admitted at counts 0 and 1 and refused
  // at 2.
  if (c.total >= c.limits.total) {
    return std::unexpected(
        ApiError{503, "rate limit exceeded: the server has too many notification sockets open"});
  }
  // Looks a key up without operator[], which would leave a zero entry behind for each refused
  // socket.
  const auto count = [](const auto& map, const auto& k) -> std::size_t {
    const auto it = map.find(k);
    return it == map.end() ? 0 : it->second;
  };
  if (count(c.by_account, account) >= c.limits.per_account) {
    return std::unexpected(
        ApiError{429, "rate limit exceeded: too many notification sockets for this account"});
  }
  if (count(c.by_address, key) >= c.limits.per_address) {
    return std::unexpected(
        ApiError{429, "rate limit exceeded: too many notification sockets from this address"});
  }
  ++c.by_account[account];
  ++c.by_address[key];
  ++c.total;
  Ticket ticket;
  ticket.counts_ = counts_;
  ticket.account_ = account;
  ticket.address_ = std::move(key);
  return ticket;
}

std::size_t SocketAdmission::open() const {
  std::lock_guard lock(counts_->mutex);
  return counts_->total;
}

}  // namespace tavoku::registry
