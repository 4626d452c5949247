#pragma once

#include <functional>
#include <string>

#include "internal/service/container.hpp"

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

  IdempotencyService(RepoContainer repo, logger::Logger& log) : repo_(std::move(repo)), log_(log) {}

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
  RepoContainer repo_;
  logger::Logger& log_;
};

}  // namespace service
