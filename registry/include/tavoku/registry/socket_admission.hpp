#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "tavoku/registry/api.hpp"
#include "tavoku/registry/storage.hpp"

namespace tavoku::registry {

struct SocketLimits {
  std::size_t per_account = 8;    // one account's sockets, over all its devices
  std::size_t per_address = 128;  // sockets from one client address (see client_key)
  std::size_t total = 10000;      // sockets of the whole server
};

// Counts the open notification sockets per account, per client address and
// in all, and lets a new one in only while it stays within every limit.
// Thread-safe.
class SocketAdmission {
  struct Counts;

 public:
  // One socket's place, given back when the ticket is dropped. A ticket may
  // outlive the admission that issued it.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket();

   private:
    friend class SocketAdmission;
    void release();
    std::shared_ptr<Counts> counts_;
    AccountId account_ = 0;
    std::string address_;
  };

  explicit SocketAdmission(SocketLimits limits);

  // A place for one more socket of `account` from `address`, or a 429 (the
  // account or the address has its limit) or a 503 (the server is full)
  // whose text says which.
  std::expected<Ticket, ApiError> admit(AccountId account, std::string_view address);

  // Sockets holding a place right now.
  std::size_t open() const;

 private:
  std::shared_ptr<Counts> counts_;
};

// A notification socket let in: whose notifications it receives, and its
// place among the open sockets, held for as long as it stays open.
struct SocketGrant {
  AccountId account = 0;
  SocketAdmission::Ticket ticket;
};

}  // namespace tavoku::registry
