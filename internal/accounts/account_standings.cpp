#include "internal/accounts/account_standings.hpp"

namespace service {

std::optional<domain::AccountStanding> AccountStandings::Get(const std::string& user_id) {
  if (lifetime_ <= std::chrono::steady_clock::duration::zero())
    return std::nullopt;
  const auto now = now_();
  std::lock_guard lock(mu_);
  const auto it = entries_.find(user_id);
  if (it == entries_.end() || now - it->second.read_at >= lifetime_)
    return std::nullopt;
  return it->second.standing;
}

void AccountStandings::Put(const std::string& user_id, const domain::AccountStanding& standing,
                           std::chrono::steady_clock::time_point read_at) {
  if (lifetime_ <= std::chrono::steady_clock::duration::zero() || capacity_ == 0)
    return;
  const auto now = now_();
  std::lock_guard lock(mu_);
  if (entries_.size() >= capacity_ && !entries_.contains(user_id)) {
    std::erase_if(entries_, [&](const auto& e) { return now - e.second.read_at >= lifetime_; });
    // Still mostly fresh: more accounts are busy within a lifetime than the map holds. Starting
    // again costs a read per account; sweeping at every insert would cost a pass per request.
    if (entries_.size() >= capacity_ - capacity_ / 4)
      entries_.clear();
  }
  auto [it, inserted] = entries_.try_emplace(user_id, Entry{standing, read_at});
  // Two reads that met: the one that started later saw at least as much.
  if (!inserted && it->second.read_at <= read_at)
    it->second = Entry{standing, read_at};
}

void AccountStandings::Forget(const std::string& user_id) {
  std::lock_guard lock(mu_);
  entries_.erase(user_id);
}

size_t AccountStandings::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace service
