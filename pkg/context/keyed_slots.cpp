#include "pkg/context/keyed_slots.hpp"

#include <algorithm>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace context {
namespace asio = boost::asio;

// What a release hands a waiter is recorded under the lock; the signal only wakes it. A fresh
// signal per wait, as the pool's waiters have, for the same reason (a channel whose receive was
// cancelled refuses every later send).
struct KeyedSlots::Waiter {
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  bool chosen = false;
  std::shared_ptr<Signal> signal;
};

KeyedSlots::KeyedSlots(size_t per_key) : per_key_(std::max<size_t>(per_key, 1)) {}

KeyedSlots::Slot KeyedSlots::Hold(const std::string& key) {
  Slot slot;
  slot.release_ = std::shared_ptr<void>(
      nullptr, [self = shared_from_this(), key](void*) { self->Release(key); });
  return slot;
}

// A waiter whose coroutine ends without taking its turn (a frame torn down mid-wait) leaves the
// queue, and gives on a slot already handed to it, so no slot of the key is lost with it.
class KeyedSlots::Leave {
 public:
  Leave(KeyedSlots& slots, const std::string& key, std::shared_ptr<Waiter> waiter)
      : slots_(slots), key_(key), waiter_(std::move(waiter)) {}
  Leave(const Leave&) = delete;
  Leave& operator=(const Leave&) = delete;
  ~Leave() {
    if (waiter_)
      slots_.Forget(key_, *waiter_);
  }
  // The turn was taken: nothing to undo.
  void Taken() { waiter_.reset(); }

 private:
  KeyedSlots& slots_;
  const std::string& key_;
  std::shared_ptr<Waiter> waiter_;
};

Task<Result<KeyedSlots::Slot>> KeyedSlots::Take(const Context& ctx, std::string key,
                                                Clock::time_point until) {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    Key& k = keys_[key];
    if (k.held < per_key_ && k.waiting.empty()) {
      ++k.held;
      co_return Hold(key);
    }
    waiter = std::make_shared<Waiter>();
    k.waiting.push_back(waiter);
  }
  Leave leave(*this, key, waiter);
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    std::shared_ptr<Waiter::Signal> signal;
    {
      std::lock_guard lock(mu_);
      if (waiter->chosen) {
        leave.Taken();
        co_return Hold(key);
      }
      if (ctx.Done() || Clock::now() >= until)
        break;
      signal = waiter->signal = std::make_shared<Waiter::Signal>(ex, 1);
    }
    // Wakes now and then to honour the context even when no release comes.
    timer.expires_at(
        std::min({ctx.Deadline(), until, Clock::now() + std::chrono::milliseconds(200)}));
    auto group = asio::experimental::make_parallel_group(signal->async_receive(asio::deferred),
                                                         timer.async_wait(asio::deferred));
    [[maybe_unused]] auto done =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  }
  co_return Fail(ctx.Err().value_or(kErrDeadlineExceeded));
}

void KeyedSlots::Forget(const std::string& key, const Waiter& waiter) {
  bool was_chosen = false;
  {
    std::lock_guard lock(mu_);
    was_chosen = waiter.chosen;
    if (!was_chosen) {
      Key& k = keys_[key];
      std::erase_if(k.waiting, [&](const auto& w) { return w.get() == &waiter; });
      if (k.held == 0 && k.waiting.empty())
        keys_.erase(key);
    }
  }
  if (was_chosen)  // handed over just before the wait ended: pass it on
    Release(key);
}

// The slot passes straight to the first waiter, so a newcomer cannot overtake the queue.
void KeyedSlots::Release(const std::string& key) {
  std::shared_ptr<Waiter::Signal> wake;
  {
    std::lock_guard lock(mu_);
    auto it = keys_.find(key);
    if (it == keys_.end())
      return;
    Key& k = it->second;
    if (!k.waiting.empty()) {
      auto w = std::move(k.waiting.front());
      k.waiting.pop_front();
      w->chosen = true;
      wake = w->signal;
    } else if (--k.held == 0) {
      keys_.erase(it);
    }
  }
  if (wake)
    wake->try_send(boost::system::error_code{});
}

KeyedSlots::Use KeyedSlots::UseOf(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end())
    return {};
  return {it->second.held, it->second.waiting.size()};
}

}  // namespace context
