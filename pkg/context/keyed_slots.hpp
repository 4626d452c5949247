#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/context/context.hpp"
#include "pkg/context/task.hpp"
#include "pkg/errors/error.hpp"

namespace context {

// At most `per_key` holders per key at a time; the others wait in arrival order, each no longer
// than its context allows. One busy key never holds up another.
class KeyedSlots : public std::enable_shared_from_this<KeyedSlots> {
 public:
  explicit KeyedSlots(size_t per_key);
  KeyedSlots(const KeyedSlots&) = delete;
  KeyedSlots& operator=(const KeyedSlots&) = delete;

  // A slot held; given back when the last copy goes.
  class Slot {
   public:
    Slot() = default;

   private:
    friend class KeyedSlots;
    std::shared_ptr<void> release_;
  };

  // A slot of key, once one is free; the context's error when it ends first, the deadline
  // error when until passes first.
  Task<Result<Slot>> Take(const Context& ctx, std::string key,
                          Clock::time_point until = Clock::time_point::max());

  // Holders and waiters of key, for tests and figures.
  struct Use {
    size_t held = 0, waiting = 0;
  };
  Use UseOf(const std::string& key);

 private:
  struct Waiter;
  class Leave;
  struct Key {
    size_t held = 0;
    std::deque<std::shared_ptr<Waiter>> waiting;
  };
  Slot Hold(const std::string& key);
  void Release(const std::string& key);
  void Forget(const std::string& key, const Waiter& waiter);

  size_t per_key_;
  std::mutex mu_;
  std::map<std::string, Key, std::less<>> keys_;  // only keys held or waited for
};

}  // namespace context
