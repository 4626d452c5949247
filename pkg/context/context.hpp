#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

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

  // "context canceled" or "context deadline exceeded" once done; none before.
  [[nodiscard]] std::optional<errors::Error> Err() const;

  // The id of the request this context serves (empty outside requests); every log line written
  // for the request carries it. Set once, before the request is handed to its handlers.
  [[nodiscard]] const std::string& RequestID() const { return state_->request_id; }
  void SetRequestID(std::string id) const { state_->request_id = std::move(id); }

 private:
  struct State {
    Clock::time_point deadline;
    std::atomic<bool> cancelled{false};
    std::string request_id;
  };
  explicit Context(Clock::time_point deadline) : state_(std::make_shared<State>()) {
    state_->deadline = deadline;
  }

  std::shared_ptr<State> state_;
};

extern const errors::Error kErrCanceled;
extern const errors::Error kErrDeadlineExceeded;

}  // namespace context
