/*
 * Keeps a least-recently-used cache under one mutex: the map finds an entry, the list orders ids
 * by use, and both change together with held_, the sum of the stored sizes.
 */
#include "internal/pkg/pdf/drawn.hpp"

namespace pdf {

std::optional<std::shared_ptr<const std::string>> Drawn::Find(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end())
    return std::nullopt;
  // Relinks the node without copying it, so the stored iterator stays valid.
  recent_.splice(recent_.begin(), recent_, it->second.used);
  return it->second.bytes;
}

void Drawn::Keep(const std::string& id, std::shared_ptr<const std::string> bytes) {
  if (!bytes || bytes->size() > budget_)
    return;
  std::lock_guard lock(mu_);
  if (entries_.contains(id))
    return;  // drawn twice at once: both drawings are the same bytes
  recent_.push_front(id);
  held_ += bytes->size();
  entries_.emplace(id, Entry{std::move(bytes), recent_.begin()});
  // The new entry is in front and fits budget_ alone, so it is never evicted here.
  while (held_ > budget_) {
    auto last = entries_.find(recent_.back());
    held_ -= last->second.bytes->size();
    entries_.erase(last);
    recent_.pop_back();
  }
}

size_t Drawn::Bytes() {
  std::lock_guard lock(mu_);
  return held_;
}

}  // namespace pdf
