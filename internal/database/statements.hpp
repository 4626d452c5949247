#pragma once

#include <memory>
#include <utility>

#include "pkg/context/context.hpp"
#include "pkg/context/task.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/pg/pool.hpp"

namespace repository {

using context::Context;

// Where a resource's statements run: the pool, or the pool with a read replica beside it
// (pg::Replicated). There is no copy per transaction: a statement made for a context that
// carries a transaction (pg::Transact, pg::InRequestTx) runs inside it, so a service calls the
// same repository inside a transaction and outside one. Every resource repository is one of
// these.
class Statements {
 public:
  explicit Statements(std::shared_ptr<pg::Executor> exec)
      : exec_(std::move(exec)), db_(exec_.get()) {}

 protected:
  std::shared_ptr<pg::Executor> exec_;
  pg::Executor* db_;
};

}  // namespace repository
