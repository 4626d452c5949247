#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/core/domain/models.hpp"

namespace service {

// What the token check last read of each account, trusted for at most a lifetime: most
// authenticated requests then read no row. Shared by the I/O threads; it holds at most capacity
// accounts.
class AccountStandings {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  AccountStandings(std::chrono::steady_clock::duration lifetime, size_t capacity,
                   Clock now = std::chrono::steady_clock::now)
      : lifetime_(lifetime), capacity_(capacity), now_(std::move(now)) {}

  // The time to hand Put for a read that starts now.
  std::chrono::steady_clock::time_point Now() const { return now_(); }
  // The standing read less than a lifetime ago; none otherwise (always none for a lifetime of 0).
  std::optional<domain::AccountStanding> Get(const std::string& user_id);
  // Keeps a standing read by a statement that started at read_at: it is trusted until a
  // lifetime after that, so no answer outlives a change by more than the lifetime.
  void Put(const std::string& user_id, const domain::AccountStanding& standing,
           std::chrono::steady_clock::time_point read_at);
  // Drops what is kept of the account (this process changed it).
  void Forget(const std::string& user_id);
  size_t Size();

 private:
  struct Entry {
    domain::AccountStanding standing;
    std::chrono::steady_clock::time_point read_at;
  };

  const std::chrono::steady_clock::duration lifetime_;
  const size_t capacity_;
  const Clock now_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace service
