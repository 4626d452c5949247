#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

#include "pkg/errors/error.hpp"

namespace context {

using Clock = std::chrono::steady_clock;

// The cancellation signal and deadline of one request, handed to every service and query.
// Copies share one state: cancelling any copy cancels them all.
class Context {
 public:
  // No deadline; only an explicit Cancel() ends it.
  static Context Background() { return Context(Clock::time_point::max()); }
  static Context WithTimeout(Clock::duration d) { return Context(Clock::now() + d); }
  static Context WithDeadline(Clock::time_point t) { return Context(t); }

  void Cancel() const { state_->cancelled.store(true, std::memory_order_release); }
  [[nodiscard]] bool Cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }
  [[nodiscard]] Clock::time_point Deadline() const { return state_->deadline; }
  [[nodiscard]] bool HasDeadline() const { return state_->deadline != Clock::time_point::max(); }
  [[nodiscard]] bool Done() const { return Cancelled() || Clock::now() >= state_->deadline; }
  // Moves the deadline to t when t is later. Only while nothing else of the request runs (the
  // server gives a request whose body came slowly its full time from the body's end).
  void Postpone(Clock::time_point t) const {
    if (t > state_->deadline)
      state_->deadline = t;
  }
  // Gives what is left of the request at most d; once that passes, Err() answers why rather
  // than the plain deadline error (a search that ran past its time is told apart from a request
  // that ran out of its own). Set before the limited work starts, on the request's own strand.
  void Limit(Clock::duration d, errors::Error why) const;

  // "context canceled" or "context deadline exceeded" once done; none before.
  [[nodiscard]] std::optional<errors::Error> Err() const;

  // The id of the request this context serves (empty outside requests); every log line written
  // for the request carries it. Set once, before the request is handed to its handlers.
  [[nodiscard]] const std::string& RequestID() const { return state_->request_id; }
  void SetRequestID(std::string id) const { state_->request_id = std::move(id); }

  // The signed-in user the request acts for (empty before the token check and on public
  // routes); what the request changes is recorded as theirs. Set once, by the token check.
  [[nodiscard]] const std::string& Actor() const { return state_->actor; }
  void SetActor(std::string user_id) const { state_->actor = std::move(user_id); }

  // Whether the request has changed something (begun a transaction or run a write): from then
  // on it reads from the primary database, so it sees its own changes.
  [[nodiscard]] bool Wrote() const { return state_->wrote.load(std::memory_order_acquire); }
  void MarkWrote() const { state_->wrote.store(true, std::memory_order_release); }

  // What a step of the request hands the layers below it, one value per type (the transaction
  // a whole request runs in); none when not set. The setter owns the value and clears it
  // (nullptr) before it goes.
  template <class T>
  [[nodiscard]] T* Value() const {
    if (state_->values.empty())
      return nullptr;
    const auto it = state_->values.find(typeid(T));
    return it == state_->values.end() ? nullptr : static_cast<T*>(it->second);
  }
  template <class T>
  void SetValue(T* value) const {
    if (value != nullptr)
      state_->values[typeid(T)] = value;
    else
      state_->values.erase(typeid(T));
  }

 private:
  struct State {
    Clock::time_point deadline;
    std::atomic<bool> cancelled{false}, wrote{false};
    std::string request_id, actor;
    std::optional<errors::Error> limit_why;  // what a deadline narrowed by Limit answers
    std::unordered_map<std::type_index, void*> values;
  };
  explicit Context(Clock::time_point deadline) : state_(std::make_shared<State>()) {
    state_->deadline = deadline;
  }

  std::shared_ptr<State> state_;
};

extern const errors::Error kErrCanceled;
extern const errors::Error kErrDeadlineExceeded;

}  // namespace context
