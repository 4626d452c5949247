#pragma once

#include <functional>
#include <string>

#include "internal/platform/idempotency_repository.hpp"
#include "internal/platform/parts.hpp"
#include "pkg/pg/transact.hpp"

namespace service {

using context::Context;

// A request sent with an Idempotency-Key has its effect once: the first run's answer is stored
// in the transaction of its effect, and a repeat gets that answer back without running again.
class IdempotencyService {
 public:
  using Request = repository::IdempotencyRepository::Request;
  using Answer = repository::IdempotencyRepository::Answer;
  // Runs the request and gives its answer; every statement it runs with ctx joins the one
  // transaction that also stores the answer.
  using Operation = std::function<Task<Answer>()>;

  struct Outcome {
    Answer answer;
    bool replayed = false;  // a stored answer, not a new run
  };

  explicit IdempotencyService(const platform::Parts& parts)
      : pool_(parts.pool), idempotency_(parts.db), log_(parts.log) {}

  // The stored answer of an earlier run of the same request; else runs it, and when it
  // succeeds (2xx), commits its effect with its answer. A run that does not succeed is rolled
  // back whole and stores nothing, so it may be sent again with the same key. Fails with
  // kErrRequestInProgress while another run of the key is under way, with kErrKeyReused when
  // the key was used for another request, and with the database's failure when the effect could
  // not be committed (then nothing of it stays).
  Task<Result<Outcome>> Run(const Context& ctx, const Request& req, Operation op);
  // Removes the answers older than a day.
  Task<Result<int64_t>> Sweep(const Context& ctx);

 private:
  std::shared_ptr<pg::Pool> pool_;
  repository::IdempotencyRepository idempotency_;
  logger::Logger& log_;
};

}  // namespace service
