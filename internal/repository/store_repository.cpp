#include "internal/repository/repository.hpp"
#include "internal/repository/rows.hpp"

namespace repository {
namespace {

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
  s.ID = r.Text(i, 0);
  s.UserID = r.Text(i, 1);
  s.Name = r.Text(i, 2);
  s.Slug = r.Text(i, 3);
  s.Description = r.Text(i, 4);
  s.Logo = r.Text(i, 5);
  s.Currency = r.Text(i, 6);
  s.Timezone = r.Text(i, 7);
  const auto bi = rows::JsonObject(r, i, 8);
  s.BusinessInfo = {Member(bi, "tax_id"),  Member(bi, "contact_email"), Member(bi, "contact_phone"),
                    Member(bi, "address"), Member(bi, "city"),          Member(bi, "state"),
                    Member(bi, "country"), Member(bi, "postal_code"),   Member(bi, "website")};
  const auto seo = rows::JsonObject(r, i, 9);
  s.SEO = {Member(seo, "meta_title"), Member(seo, "meta_description"), Member(seo, "keywords"),
           Member(seo, "og_image")};
  const auto br = rows::JsonObject(r, i, 10);
  s.Branding = {Member(br, "primary_color"),  Member(br, "secondary_color"),
                Member(br, "font_family"),    Member(br, "invoice_logo"),
                Member(br, "invoice_header"), Member(br, "invoice_footer")};
  s.PaymentProviders = rows::TextList(r, i, 11);
  s.IsSetupComplete = r.Bool(i, 12);
  s.IsActive = r.Bool(i, 13);
  s.CreatedAt = rows::TimeAt(r, i, 14);
  s.UpdatedAt = rows::TimeAt(r, i, 15);
  return s;
}

pg::Params StoreParams(const domain::Store& s) {
  return pg::Args(s.ID.empty() ? std::nullopt : std::optional<std::string>(s.ID), s.UserID, s.Name,
                  s.Slug, s.Description, s.Logo, s.Currency, s.Timezone, s.IsSetupComplete,
                  rows::TimeParam(s.CreatedAt), rows::TimeParam(s.UpdatedAt),
                  domain::ToJSON(s.BusinessInfo), domain::ToJSON(s.SEO), domain::ToJSON(s.Branding),
                  rows::TextListParam(s.PaymentProviders), s.IsActive);
}

constexpr const char* kStoreInsert =
    "INSERT INTO stores (id, user_id, name, slug, description, logo, currency, timezone, "
    "is_setup_complete, "
    "created_at, updated_at, business_info, seo, branding, payment_providers, is_active) "
    "VALUES (coalesce($1::uuid, gen_random_uuid()), $2, $3, $4, $5, $6, $7, $8, $9, "
    "$10::timestamptz, "
    "$11::timestamptz, $12::jsonb, $13::jsonb, $14::jsonb, "
    "CASE WHEN $15::json IS NULL THEN NULL ELSE ARRAY(SELECT "
    "json_array_elements_text($15::json))::varchar[] END, $16)";

void ApplyInsertDefaults(domain::Store& s) {
  if (s.Currency.empty())
    s.Currency = "NGN";
  if (s.Timezone.empty())
    s.Timezone = "Africa/Lagos";
  s.IsActive = true;
  s.CreatedAt = rows::OrNow(s.CreatedAt);
  s.UpdatedAt = rows::OrNow(s.UpdatedAt);
}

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
  store.ID = rows->Text(0, 0);
  co_return Result<>{};
}

Task<Result<bool>> Repository::CreateStoreIfSlugFree(const Context& ctx, domain::Store& store) {
  ApplyInsertDefaults(store);
  auto rows = co_await db_->Query(
      ctx, std::string(kStoreInsert) + " ON CONFLICT (slug) DO NOTHING RETURNING id",
      StoreParams(store));
  if (!rows)
    co_return FailWrap("failed to create store", rows.error());
  if (rows->Size() == 0)
    co_return false;
  store.ID = rows->Text(0, 0);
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
                                                                        const std::string& userID,
                                                                        bool forUpdate) {
  std::string sql = std::string("SELECT ") + kStoreColumns +
                    " FROM stores WHERE user_id = $1 ORDER BY id LIMIT 1";
  if (forUpdate)
    sql += " FOR UPDATE";
  // A locking read runs alone; a plain one may share a pipeline. (Kept out of a conditional
  // expression: g++ 12 mishandles co_await in the branches of ?:.)
  Result<pg::Rows> rows;
  if (forUpdate)
    rows = co_await db_->Query(ctx, sql, pg::Args(userID));
  else
    rows = co_await db_->Read(ctx, sql, pg::Args(userID));
  co_return FirstStore(std::move(rows), "failed to get store by user ID");
}

Task<Result<>> Repository::UpdateStore(const Context& ctx, domain::Store& store) {
  store.UpdatedAt = timeutil::Now();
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

Task<Result<bool>> Repository::SetStoreCurrency(const Context& ctx, const std::string& userID,
                                                const std::string& currency) {
  auto rows = co_await db_->Query(ctx, R"sql(
      UPDATE stores
      SET currency = $2,
          updated_at = now()
      WHERE user_id = $1
      RETURNING id)sql",
                                  pg::Args(userID, currency));
  if (!rows)
    co_return FailWrap("failed to update store", rows.error());
  co_return rows->Size() > 0;
}

}  // namespace repository
