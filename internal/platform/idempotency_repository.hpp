#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/domain/models.hpp"
#include "internal/core/ports/requests.hpp"
#include "internal/core/ports/responses.hpp"
#include "internal/database/statements.hpp"

namespace repository {

// The stored answers of requests sent with an Idempotency-Key, per scope (the caller's store).
class IdempotencyRepository : public Statements {
 public:
  explicit IdempotencyRepository(std::shared_ptr<pg::Executor> exec)
      : Statements(std::move(exec)) {}

  struct Request {
    std::string scope, key, method, path, request_hash;
  };
  struct Answer {
    int status = 0;
    std::string body;
  };
  struct Stored {
    std::string method, path, request_hash;
    Answer answer;
  };
  // Takes the key for the rest of the transaction; false when another transaction holds it.
  Task<Result<bool>> TryLock(const Context& ctx, const Request& req);
  // The answer stored for the key within the last day; none when there is none.
  Task<Result<std::optional<Stored>>> Find(const Context& ctx, const Request& req);
  // Stores the answer, replacing an expired one of the same key.
  Task<Result<>> Record(const Context& ctx, const Request& req, const Answer& answer);
  // Removes the answers older than a day; returns how many.
  Task<Result<int64_t>> Sweep(const Context& ctx);
};

}  // namespace repository
