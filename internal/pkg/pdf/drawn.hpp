#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace pdf {

// Documents already drawn, by document id: an issued document never changes, and the same
// document always gives the same bytes, so each is drawn once and read back from here while it
// is among the most recently used that fit in the budget.
class Drawn {
 public:
  explicit Drawn(size_t budget_bytes) : budget_(budget_bytes) {}

  [[nodiscard]] std::optional<std::shared_ptr<const std::string>> Find(const std::string& id);
  void Keep(const std::string& id, std::shared_ptr<const std::string> bytes);
  [[nodiscard]] size_t Bytes();

 private:
  struct Entry {
    std::shared_ptr<const std::string> bytes;
    std::list<std::string>::iterator used;  // its place in recent
  };
  std::mutex mu_;
  size_t budget_, held_ = 0;
  std::map<std::string, Entry, std::less<>> entries_;
  std::list<std::string> recent_;  // most recently used first
};

}  // namespace pdf
