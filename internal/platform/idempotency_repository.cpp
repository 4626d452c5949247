/*
 * Keeps the answers of keyed requests in the idempotency_keys table, so that a repeat can be given
 * the first answer. The service calls TryLock, Find and Record in that order inside one
 * transaction; the lock keeps two runs of a key from both finding no row and both going ahead.
 * Find and Sweep divide the rows at the same 24 hours, so a row is either still readable or due
 * for removal.
 */
#include "internal/platform/idempotency_repository.hpp"

namespace repository {

// A transaction-scoped advisory lock on the scope and key: held until the effect and its
// answer commit together, so a repeat sent meanwhile finds it taken instead of waiting.
Task<Result<bool>> IdempotencyRepository::TryLock(const Context& ctx, const Request& req) {
  // The advisory lock takes a 64-bit number, so scope and key are hashed into one. Two different
  // keys with the same hash would share a lock: the later request is then refused as in progress,
  // but never given the other's answer, since Find compares the texts.
  auto rows = co_await db_->Query(ctx, R"sql(
      SELECT pg_try_advisory_xact_lock(hashtextextended($1 || ' ' || $2, 0)))sql",
                                  pg::Args(req.scope, req.key));
  if (!rows)
    co_return FailWrap("failed to lock idempotency key", rows.error());
  co_return rows->Bool(0, 0);
}

Task<Result<std::optional<IdempotencyRepository::Stored>>> IdempotencyRepository::Find(
    const Context& ctx, const Request& req) {
  auto rows = co_await db_->Query(ctx, R"sql(
      SELECT method, path, request_hash, status, response_body
      FROM idempotency_keys
      WHERE scope = $1
        AND key = $2
        AND created_at > now() - interval '24 hours')sql",
                                  pg::Args(req.scope, req.key));
  if (!rows)
    co_return FailWrap("failed to read idempotency key", rows.error());
  // An expired row that Sweep has not removed yet ends here too, and the request runs anew.
  if (rows->Size() == 0)
    co_return std::optional<Stored>{};
  // The column numbers follow the order of the SELECT list; change both together.
  co_return std::optional<Stored>(Stored{.method = std::string(rows->Text(0, 0)),
                                         .path = std::string(rows->Text(0, 1)),
                                         .request_hash = std::string(rows->Text(0, 2)),
                                         .answer = {.status = static_cast<int>(rows->Int(0, 3)),
                                                    .body = std::string(rows->Text(0, 4))}});
}

Task<Result<>> IdempotencyRepository::Record(const Context& ctx, const Request& req,
                                             const Answer& answer) {
  // An expired row still holds its (scope, key), so a plain insert would fail on it. Setting
  // created_at again matters as well: with the old time Find would pass over the new answer at
  // once.
  auto rows = co_await db_->Query(ctx, R"sql(
      INSERT INTO idempotency_keys (scope, key, method, path, request_hash, status, response_body)
      VALUES ($1, $2, $3, $4, $5, $6, $7)
      ON CONFLICT (scope, key) DO UPDATE
      SET method = excluded.method,
          path = excluded.path,
          request_hash = excluded.request_hash,
          status = excluded.status,
          response_body = excluded.response_body,
          created_at = now())sql",
                                  pg::Args(req.scope, req.key, req.method, req.path,
                                           req.request_hash, answer.status, answer.body));
  if (!rows)
    co_return FailWrap("failed to record idempotency key", rows.error());
  co_return Result<>{};
}

Task<Result<int64_t>> IdempotencyRepository::Sweep(const Context& ctx) {
  auto rows = co_await db_->Query(ctx, R"sql(
      DELETE FROM idempotency_keys
      WHERE created_at <= now() - interval '24 hours')sql",
                                  pg::Params{});
  if (!rows)
    co_return FailWrap("failed to sweep idempotency keys", rows.error());
  co_return rows->Affected();
}

}  // namespace repository
