/*
 * Reads and writes store rows, lists and checks memberships, and answers whether the database
 * knows a time zone name. Lookups by id and by user share one query builder that can lock the row,
 * and both insert paths fill the same defaults first. Database errors come back wrapped with a
 * short text, while a missing row is an ordinary result: an empty optional or false. The time zone
 * names are the one piece of state shared across the process.
 */
#include "internal/stores/store_repository.hpp"
#include "internal/database/rows.hpp"

#include <mutex>
#include <unordered_set>

namespace repository {
namespace {

// Changes the caller's object, so after an insert it holds the currency and zone that were sent. A
// given currency or zone is kept, but is_active is set to true whatever it was.
void ApplyInsertDefaults(domain::Store& s) {
  if (s.currency.empty())
    s.currency = "NGN";
  if (s.timezone.empty())
    s.timezone = "Africa/Lagos";
  s.is_active = true;
  s.created_at = rows::OrNow(s.created_at);
  s.updated_at = rows::OrNow(s.updated_at);
}

// Keeps three outcomes apart: a failed query is an error, no row is a successful empty optional,
// and otherwise the first row is the store.
Result<std::optional<domain::Store>> FirstStore(Result<pg::Rows> rows, const char* what) {
  if (!rows)
    return FailWrap(what, rows.error());
  if (rows->Size() == 0)
    return std::optional<domain::Store>{};
  return std::optional<domain::Store>(record::ReadRow<domain::Store>(*rows, 0));
}

// The store whose `column` (one of ours, never outside input) holds `key`; with for_update the
// row stays locked until the transaction ends.
Task<Result<std::optional<domain::Store>>> OneStore(pg::Executor& db, const Context& ctx,
                                                    std::string_view column, const std::string& key,
                                                    bool for_update, const char* what) {
  // A column name can't be a bound parameter, so it is joined into the text; the key goes
  // separately as $1.
  std::string sql = "SELECT " + rows::Columns<domain::Store>() + R"sql(
      FROM stores
      WHERE )sql";
  // Ordering by id makes the pick repeatable when several rows match, as can happen if one user
  // owns more than one store.
  sql.append(column).append(R"sql( = $1
      ORDER BY id
      LIMIT 1)sql");
  if (for_update)
    sql += "\n      FOR UPDATE";
  // A locking read runs alone; a plain one may share a pipeline. (Kept out of a conditional
  // expression: g++ 12 mishandles co_await in the branches of ?:.)
  Result<pg::Rows> rows;
  if (for_update)
    rows = co_await db.Query(ctx, sql, pg::Args(key));
  else
    rows = co_await db.Read(ctx, sql, pg::Args(key));
  co_return FirstStore(std::move(rows), what);
}

// The zone names the database knows, read once per process: the list only changes with the
// server's time zone data, and a store's zone is checked on every set-up and settings change.
struct KnownZones {
  // Guards the pointer only. The set is not changed once published, so readers search their own
  // shared copy without the lock.
  std::mutex mutex;
  std::shared_ptr<const std::unordered_set<std::string>> names;
};

KnownZones& Zones() {
  static KnownZones zones;
  return zones;
}

}  // namespace

Task<Result<bool>> StoreRepository::IsKnownTimeZone(const Context& ctx, const std::string& name) {
  std::shared_ptr<const std::unordered_set<std::string>> names;
  {
    // The lock ends with this block, before the query is awaited: a std::mutex must be released by
    // the thread that took it, and a coroutine may resume on another.
    std::lock_guard lock(Zones().mutex);
    names = Zones().names;
  }
  if (!names) {
    auto rows = co_await db_->Query(ctx, R"sql(
        SELECT name
        FROM pg_timezone_names)sql",
                                    pg::Params{});
    // A failed read leaves the shared list unset, so the next call tries again.
    if (!rows)
      co_return FailWrap("failed to read the time zone names", rows.error());
    auto read = std::make_shared<std::unordered_set<std::string>>();
    for (int i = 0; i < rows->Size(); ++i)
      read->emplace(rows->Text(i, 0));
    names = read;
    // Callers that find the list unset at the same time may each query it. The last one to get
    // here replaces the pointer, and earlier holders keep their set alive through their own
    // shared_ptr.
    std::lock_guard lock(Zones().mutex);
    Zones().names = names;
  }
  // The match is exact, including case: "Africa/Lagos" is found where "africa/lagos" is not.
  co_return names->contains(name);
}

Task<Result<>> StoreRepository::CreateStore(const Context& ctx, domain::Store& store) {
  ApplyInsertDefaults(store);
  auto rows = co_await db_->Query(ctx, rows::InsertInto<domain::Store>("stores") + " RETURNING id",
                                  record::Params(store));
  if (!rows)
    co_return FailWrap("failed to create store", rows.error());
  // The id is taken from the returned row, so the caller's object names the stored row afterwards.
  store.id = rows->Text(0, 0);
  co_return Result<>{};
}

Task<Result<bool>> StoreRepository::CreateStoreIfSlugFree(const Context& ctx,
                                                          domain::Store& store) {
  ApplyInsertDefaults(store);
  // A taken slug yields no row instead of an error, so a surrounding transaction stays usable and
  // the caller can try another slug. Conflicts on other constraints still fail.
  auto rows = co_await db_->Query(
      ctx,
      rows::InsertInto<domain::Store>("stores") + " ON CONFLICT (slug) DO NOTHING RETURNING id",
      record::Params(store));
  if (!rows)
    co_return FailWrap("failed to create store", rows.error());
  // On false the store's id is untouched, though the defaults have already been filled in.
  if (rows->Size() == 0)
    co_return false;
  store.id = rows->Text(0, 0);
  co_return true;
}

Task<Result<std::optional<domain::Store>>> StoreRepository::GetStoreByID(const Context& ctx,
                                                                         const std::string& id,
                                                                         bool for_update) {
  co_return co_await OneStore(*db_, ctx, "id", id, for_update, "failed to get store");
}

Task<Result<std::vector<domain::StoreMembership>>> StoreRepository::MembershipsOf(
    const Context& ctx, const std::string& user_id) {
  // The inner select gives the joined columns the plain names that the generated column list uses.
  // True sorts above false in descending order, so owned stores come first, then the earliest
  // joined, with id settling ties. An owner's store joined in May thus precedes a cashier's joined
  // in January. The limit cuts the list after this ordering.
  const std::string sql = "SELECT " + rows::Columns<domain::StoreMembership>() + R"sql(
      FROM (
        SELECT s.id,
               s.name,
               m.role,
               m.created_at AS joined_at
        FROM store_members AS m
        JOIN stores AS s
          ON s.id = m.store_id
        WHERE m.user_id = $1
      ) AS membership
      ORDER BY role = 'owner' DESC,
               joined_at,
               id
      LIMIT $2)sql";
  auto rows = co_await db_->Read(ctx, sql, pg::Args(user_id, kStoresListed));
  if (!rows)
    co_return FailWrap("failed to get the user's stores", rows.error());
  co_return rows::ReadAll<domain::StoreMembership>(*rows);
}

Task<Result<bool>> StoreRepository::IsMember(const Context& ctx, const std::string& user_id,
                                             const std::string& store_id) {
  auto rows = co_await db_->Read(ctx, R"sql(
      SELECT 1
      FROM store_members
      WHERE user_id = $1
        AND store_id = $2)sql",
                                 pg::Args(user_id, store_id));
  if (!rows)
    co_return FailWrap("failed to get the user's membership", rows.error());
  co_return rows->Size() > 0;
}

// A user with several stores gets the one with the lowest id, and only stores whose user_id is
// theirs count, not those they are merely a member of.
Task<Result<std::optional<domain::Store>>> StoreRepository::GetStoreByUserID(
    const Context& ctx, const std::string& user_id, bool for_update) {
  co_return co_await OneStore(*db_, ctx, "user_id", user_id, for_update,
                              "failed to get store by user ID");
}

// Writes what an owner may edit; the slug, owner, set-up state and the other documents stay as
// stored. The caller holds the row's lock.
Task<Result<>> StoreRepository::UpdateStore(const Context& ctx, domain::Store& store) {
  // The new time is also set on the caller's object, before the write and even if that fails.
  store.updated_at = timeutil::Now();
  // Each listed column is overwritten from the object, business_info as a whole document. The
  // store must therefore have been read under the lock, or older values would replace newer ones.
  auto rows = co_await db_->Query(
      ctx, R"sql(
      UPDATE stores
      SET name = $2,
          description = $3,
          logo = $4,
          currency = $5,
          timezone = $6,
          business_info = $7::jsonb,
          updated_at = $8::timestamptz,
          tax_rate = $9
      WHERE id = $1)sql",
      pg::Args(store.id, store.name, store.description, store.logo, store.currency, store.timezone,
               record::ToJSON(store.business_info), rows::TimeParam(store.updated_at),
               store.tax_rate));
  if (!rows)
    co_return FailWrap("failed to update store", rows.error());
  co_return Result<>{};
}

Task<Result<bool>> StoreRepository::SetStoreCurrency(const Context& ctx,
                                                     const std::string& store_id,
                                                     const std::string& currency) {
  // RETURNING yields a row only when the id matched, which is how false comes to mean that there
  // is no such store. Setting the currency it already has still counts as true.
  auto rows = co_await db_->Query(ctx, R"sql(
      UPDATE stores
      SET currency = $2,
          updated_at = now()
      WHERE id = $1
      RETURNING id)sql",
                                  pg::Args(store_id, currency));
  if (!rows)
    co_return FailWrap("failed to update store", rows.error());
  co_return rows->Size() > 0;
}

}  // namespace repository
