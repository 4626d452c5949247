#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "pkg/context/context.hpp"
#include "pkg/context/task.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/pg/pool.hpp"

namespace pg {

// What a transaction announces once it has committed (log lines of the stock it moved, say):
// a run that rolls back, or is run again after losing a deadlock, announces nothing.
class AfterCommit {
 public:
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void Run() {
    for (auto& step : steps_)
      step();
    steps_.clear();
  }

 private:
  std::vector<std::function<void()>> steps_;
};

// The transaction a whole request runs in, handed down in its context (Context::Value): every
// statement the pool runs for that context and every Transact joins it instead of running on
// its own, so all the request changes commits or rolls back as one. Its owner ends it, then
// runs the after-commit steps the joined bodies left.
struct RequestTx {
  Tx* tx = nullptr;
  AfterCommit* after = nullptr;
};

// Sets a RequestTx in a context for as long as it lives.
class JoinedScope {
 public:
  JoinedScope(const context::Context& ctx, RequestTx& joined) : ctx_(ctx) {
    ctx_.SetValue(&joined);
  }
  ~JoinedScope() { ctx_.SetValue<RequestTx>(nullptr); }
  JoinedScope(const JoinedScope&) = delete;
  JoinedScope& operator=(const JoinedScope&) = delete;

 private:
  const context::Context& ctx_;
};

// Runs op() with every statement of ctx, and every Transact under it, in one transaction: it
// commits when op succeeds and keep(its result) holds, and rolls back otherwise. Inside a
// RequestTx already, op joins it and that transaction's owner decides. No run is repeated: a
// conflict is op's failure, for the caller to report.
template <class T, class Op, class Keep>
Task<Result<T>> InRequestTx(Pool& pool, context::Context ctx, Op op, Keep keep) {
  if (ctx.Value<RequestTx>() != nullptr)
    co_return co_await op();
  auto tx = co_await pool.Begin(ctx);
  if (!tx)
    co_return Fail(tx.error());
  AfterCommit after;
  RequestTx joined{.tx = &*tx, .after = &after};
  Result<T> out;
  {
    const JoinedScope scope(ctx, joined);
    out = co_await op();
  }
  if (!out || !keep(*out)) {
    [[maybe_unused]] auto rolled_back = co_await tx->Rollback(ctx);
    co_return out;
  }
  if (auto committed = co_await tx->Commit(ctx); !committed)
    co_return Fail(committed.error());
  after.Run();
  co_return out;
}

// How many times in all a transaction that loses a deadlock or a serialization conflict runs.
inline constexpr int kTransactionAttempts = 4;

// One run of Transact: body runs with ctx carrying the transaction.
template <class T, class Body>
Task<Result<T>> TransactOnce(Pool& pool, const context::Context& ctx, Body& body,
                             AfterCommit& after) {
  auto tx = co_await pool.Begin(ctx);
  if (!tx)
    co_return Fail(tx.error());
  RequestTx joined{.tx = &*tx, .after = &after};
  Result<T> out;
  {
    const JoinedScope scope(ctx, joined);
    out = co_await body(after);
  }
  if (!out) {
    // The body's failure is the one to report. A rollback that fails leaves its connection to be
    // closed by the pool, and the server then rolls the transaction back itself.
    [[maybe_unused]] auto rolled_back = co_await tx->Rollback(ctx);
    co_return out;
  }
  if (auto committed = co_await tx->Commit(ctx); !committed)
    co_return Fail(committed.error());
  co_return out;
}

// Runs body(after) in one transaction: every statement made for ctx while it runs (through any
// repository, the pool or a replica's executor) runs inside the transaction. Commits when body
// succeeds, rolls back when it fails, and runs it again from the start when the database aborted
// it for a conflict (kAborted), up to kTransactionAttempts in all. The after-commit steps of the
// run that committed are run last. body is owned by this frame, so a lambda's captures live as
// long as every run of it. The statements of one request run one after another, never side by
// side, so the transaction in ctx is never shared by two statements at once.
template <class T, class Body>
Task<Result<T>> Transact(Pool& pool, context::Context ctx, Body body) {
  // Inside a request's transaction: its owner commits, and answers a conflict as a failure of
  // the whole request.
  if (RequestTx* joined = ctx.Value<RequestTx>(); joined != nullptr)
    co_return co_await body(*joined->after);
  for (int attempt = 1;; ++attempt) {
    AfterCommit after;
    Result<T> out = co_await TransactOnce<T>(pool, ctx, body, after);
    if (!out && out.error().GetKind() == errors::Kind::kAborted && attempt < kTransactionAttempts) {
      pool.CountTransactionRetry();
      continue;
    }
    if (out)
      after.Run();
    co_return out;
  }
}

}  // namespace pg
