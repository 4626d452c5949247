/*
 * Reads and writes rows of the stores table. Reads select one shared column list, and FirstStore
 * turns the result into an error, no store, or a filled one through ReadStore. The two creating
 * methods and UpdateStore share one INSERT text with its parameter list and differ in the conflict
 * clause they append; creation also fills defaults into the caller's store first. Columns and
 * parameters are matched by position, so a new column has to be added to the select list, the
 * reader, the insert and its parameters together.
 */
#include "internal/repository/repository.hpp"
#include "internal/repository/rows.hpp"

namespace repository {
namespace {

// ReadStore reads these by index, 0 for id to 15 for updated_at, so a column inserted in the
// middle shifts the ones after it. Nullable text and flags are coalesced here; the JSON, list and
// time columns may still arrive as NULL and are handled by the rows helpers.
constexpr const char* kStoreColumns =
    "id, user_id, name, coalesce(slug, ''), coalesce(description, ''), coalesce(logo, ''), "
    "coalesce(currency, ''), "
    "coalesce(timezone, ''), business_info::text, seo::text, branding::text, "
    "array_to_json(payment_providers)::text, "
    "coalesce(is_setup_complete, false), coalesce(is_active, false), extract(epoch from "
    "created_at), "
    "extract(epoch from updated_at)";

domain::Store ReadStore(const pg::Rows& r, int i) {
  using rows::Member;
  domain::Store s;
  s.id = r.Text(i, 0);
  s.user_id = r.Text(i, 1);
  s.name = r.Text(i, 2);
  s.slug = r.Text(i, 3);
  s.description = r.Text(i, 4);
  s.logo = r.Text(i, 5);
  s.currency = r.Text(i, 6);
  s.timezone = r.Text(i, 7);
  const auto bi = rows::JsonObject(r, i, 8);
  // These braces fill fields by position, so the order of the keys must follow the order of the
  // struct's fields.
  s.business_info = {
      Member(bi, "tax_id"),  Member(bi, "contact_email"), Member(bi, "contact_phone"),
      Member(bi, "address"), Member(bi, "city"),          Member(bi, "state"),
      Member(bi, "country"), Member(bi, "postal_code"),   Member(bi, "website")};
  const auto seo = rows::JsonObject(r, i, 9);
  s.seo = {Member(seo, "meta_title"), Member(seo, "meta_description"), Member(seo, "keywords"),
           Member(seo, "og_image")};
  const auto br = rows::JsonObject(r, i, 10);
  s.branding = {Member(br, "primary_color"),  Member(br, "secondary_color"),
                Member(br, "font_family"),    Member(br, "invoice_logo"),
                Member(br, "invoice_header"), Member(br, "invoice_footer")};
  s.payment_providers = rows::TextList(r, i, 11);
  s.is_setup_complete = r.Bool(i, 12);
  s.is_active = r.Bool(i, 13);
  s.created_at = rows::TimeAt(r, i, 14);
  s.updated_at = rows::TimeAt(r, i, 15);
  return s;
}

// The order matches $1 to $16 in kStoreInsert, not the order of kStoreColumns: is_active comes
// last here. An empty id is sent as NULL, which makes the statement generate one.
pg::Params StoreParams(const domain::Store& s) {
  return pg::Args(s.id.empty() ? std::nullopt : std::optional<std::string>(s.id), s.user_id, s.name,
                  s.slug, s.description, s.logo, s.currency, s.timezone, s.is_setup_complete,
                  rows::TimeParam(s.created_at), rows::TimeParam(s.updated_at),
                  domain::ToJSON(s.business_info), domain::ToJSON(s.seo),
                  domain::ToJSON(s.branding), rows::TextListParam(s.payment_providers),
                  s.is_active);
}

// The CASE keeps an absent provider list NULL: without it, ARRAY(SELECT ...) over a NULL input
// would store an empty array. The text ends after VALUES (...) so callers can append ON CONFLICT
// and RETURNING.
constexpr const char* kStoreInsert =
    "INSERT INTO stores (id, user_id, name, slug, description, logo, currency, timezone, "
    "is_setup_complete, "
    "created_at, updated_at, business_info, seo, branding, payment_providers, is_active) "
    "VALUES (coalesce($1::uuid, gen_random_uuid()), $2, $3, $4, $5, $6, $7, $8, $9, "
    "$10::timestamptz, "
    "$11::timestamptz, $12::jsonb, $13::jsonb, $14::jsonb, "
    "CASE WHEN $15::json IS NULL THEN NULL ELSE ARRAY(SELECT "
    "json_array_elements_text($15::json))::varchar[] END, $16)";

// Changes the caller's store, so it must run before StoreParams copies the fields out. is_active
// is forced to true whatever the caller set, while times already set are kept.
void ApplyInsertDefaults(domain::Store& s) {
  if (s.currency.empty())
    s.currency = "NGN";
  if (s.timezone.empty())
    s.timezone = "Africa/Lagos";
  s.is_active = true;
  s.created_at = rows::OrNow(s.created_at);
  s.updated_at = rows::OrNow(s.updated_at);
}

// An empty result is a success holding no store, so callers can tell "not found" from a failed
// query, whose error gets what as its context.
Result<std::optional<domain::Store>> FirstStore(Result<pg::Rows> rows, const char* what) {
  if (!rows)
    return FailWrap(what, rows.error());
  if (rows->Size() == 0)
    return std::optional<domain::Store>{};
  return std::optional<domain::Store>(ReadStore(*rows, 0));
}

}  // namespace

Task<Result<>> Repository::CreateStore(const Context& ctx, domain::Store& store) {
  ApplyInsertDefaults(store);
  auto rows =
      co_await db_->Query(ctx, std::string(kStoreInsert) + " RETURNING id", StoreParams(store));
  if (!rows)
    co_return FailWrap("failed to create store", rows.error());
  // The id may have been generated by the database, so it is read back from RETURNING. Without a
  // DO NOTHING clause, a successful insert has its row here.
  store.id = rows->Text(0, 0);
  co_return Result<>{};
}

// Lets the database decide whether the slug is taken, in the same statement that inserts, so there
// is no gap between a check and the insert. Only a slug conflict gives false; violating another
// constraint is still an error.
Task<Result<bool>> Repository::CreateStoreIfSlugFree(const Context& ctx, domain::Store& store) {
  ApplyInsertDefaults(store);
  auto rows = co_await db_->Query(
      ctx, std::string(kStoreInsert) + " ON CONFLICT (slug) DO NOTHING RETURNING id",
      StoreParams(store));
  if (!rows)
    co_return FailWrap("failed to create store", rows.error());
  // DO NOTHING returns no row on a conflict. The store's id stays as it was, though the defaults
  // have already been filled in.
  if (rows->Size() == 0)
    co_return false;
  store.id = rows->Text(0, 0);
  co_return true;
}

Task<Result<std::optional<domain::Store>>> Repository::GetStoreByID(const Context& ctx,
                                                                    const std::string& id) {
  auto rows = co_await db_->Read(
      ctx,
      std::string("SELECT ") + kStoreColumns + " FROM stores WHERE id = $1 ORDER BY id LIMIT 1",
      pg::Args(id));
  co_return FirstStore(std::move(rows), "failed to get store");
}

Task<Result<std::optional<domain::Store>>> Repository::GetStoreByUserID(const Context& ctx,
                                                                        const std::string& user_id,
                                                                        bool for_update) {
  // Ordering by id makes the choice repeatable if a user has several stores: the lowest id wins.
  std::string sql = std::string("SELECT ") + kStoreColumns +
                    " FROM stores WHERE user_id = $1 ORDER BY id LIMIT 1";
  // The row lock lasts until the enclosing transaction ends, so it protects a read-then-update
  // only when both run in the same transaction.
  if (for_update)
    sql += " FOR UPDATE";
  // A locking read runs alone; a plain one may share a pipeline. (Kept out of a conditional
  // expression: g++ 12 mishandles co_await in the branches of ?:.)
  Result<pg::Rows> rows;
  if (for_update)
    rows = co_await db_->Query(ctx, sql, pg::Args(user_id));
  else
    rows = co_await db_->Read(ctx, sql, pg::Args(user_id));
  co_return FirstStore(std::move(rows), "failed to get store by user ID");
}

// Writes the whole row as an upsert keyed on id: an existing row has its other columns replaced,
// created_at included, and an unknown id is inserted. Pass a fully loaded store, since an empty
// field overwrites what was stored; the creation defaults are not applied here.
Task<Result<>> Repository::UpdateStore(const Context& ctx, domain::Store& store) {
  store.updated_at = timeutil::Now();
  auto rows = co_await db_->Query(
      ctx,
      std::string(kStoreInsert) +
          " ON CONFLICT (id) DO UPDATE SET user_id = EXCLUDED.user_id, name = EXCLUDED.name, slug "
          "= EXCLUDED.slug, "
          "description = EXCLUDED.description, logo = EXCLUDED.logo, currency = EXCLUDED.currency, "
          "timezone = EXCLUDED.timezone, is_setup_complete = EXCLUDED.is_setup_complete, "
          "created_at = EXCLUDED.created_at, updated_at = EXCLUDED.updated_at, business_info = "
          "EXCLUDED.business_info, "
          "seo = EXCLUDED.seo, branding = EXCLUDED.branding, payment_providers = "
          "EXCLUDED.payment_providers, "
          "is_active = EXCLUDED.is_active",
      StoreParams(store));
  if (!rows)
    co_return FailWrap("failed to update store", rows.error());
  co_return Result<>{};
}

// Touches just the currency and the update time, so changes made to other columns in the meantime
// survive, unlike with UpdateStore. RETURNING id serves only to show whether a row matched: false
// means the user has no store.
Task<Result<bool>> Repository::SetStoreCurrency(const Context& ctx, const std::string& user_id,
                                                const std::string& currency) {
  auto rows = co_await db_->Query(ctx, R"sql(
      UPDATE stores
      SET currency = $2,
          updated_at = now()
      WHERE user_id = $1
      RETURNING id)sql",
                                  pg::Args(user_id, currency));
  if (!rows)
    co_return FailWrap("failed to update store", rows.error());
  co_return rows->Size() > 0;
}

}  // namespace repository
