#include "internal/stores/store_service.hpp"

#include <clocale>
#include <cwctype>

#include "internal/platform/errors.hpp"
#include "pkg/uuid/uuid.hpp"

namespace service {
namespace {

// A name whose slug is taken gets "-2" and "-3"; past those, a short random suffix, which a
// store of its own name is all but certain to get at once (and a popular name stays one try).
constexpr int kNumberedSlugs = 3;
constexpr int kRandomSlugs = 5;
// The slug column's width, in characters.
constexpr size_t kSlugWidth = 255;

// The slug of the attempt-th try: the base, numbered, random, and last the store's own id, which
// no other store has; the base is cut (at a character boundary) so the whole fits the column.
std::string SlugOfAttempt(const std::string& base, int attempt, const std::string& store_id) {
  std::string suffix;
  if (attempt == 1)
    suffix = "";
  else if (attempt <= kNumberedSlugs)
    suffix = "-" + std::to_string(attempt);
  else if (attempt <= kNumberedSlugs + kRandomSlugs)
    suffix = "-" + uuid::RandomHex(3);
  else
    suffix = "-" + store_id;
  size_t end = 0, chars = 0;
  while (end < base.size() && chars < kSlugWidth - suffix.size()) {
    ++end;
    while (end < base.size() && (static_cast<unsigned char>(base[end]) & 0xC0) == 0x80)
      ++end;  // the rest of this character
    ++chars;
  }
  return base.substr(0, end) + suffix;
}

char32_t DecodeUtf8(const std::string& s, size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += static_cast<size_t>(len);
  return cp;
}

void EncodeUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string MakeSlug(const std::string& name) {
  static const locale_t kUtf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  for (size_t i = 0; i < name.size();) {
    char32_t cp = DecodeUtf8(name, i);
    if (cp == U' ') {
      out += '-';
      continue;
    }
    if (kUtf8 != static_cast<locale_t>(0))
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), kUtf8));
    EncodeUtf8(cp, out);
  }
  return out;
}

// An empty zone keeps the store's (or the default); any other must be a name the database knows,
// or the store's days would silently follow the server's clock.
Task<Result<>> CheckTimeZone(const Context& ctx, repository::StoreRepository& stores,
                             const std::string& zone) {
  if (zone.empty())
    co_return Result<>{};
  auto known = co_await stores.IsKnownTimeZone(ctx, zone);
  if (!known)
    co_return FailWrap("failed to check the time zone", known.error());
  if (!*known)
    co_return Fail(errors::WithCause("unknown time zone: " + zone, kErrInvalidTimezone));
  co_return Result<>{};
}

// One store per user: the user's row stays locked from the look-up to the insert, so two
// simultaneous set-ups of one user end with the same single store.
Task<Result<domain::Store>> StoreService::SetupStore(const Context& ctx, const std::string& user_id,
                                                     const ports::SetupStoreRequest& req) {
  const std::string base = MakeSlug(req.name);
  return pg::Transact<domain::Store>(
      *pool_, ctx,
      [this, ctx, user_id, req, base](pg::AfterCommit& after) -> Task<Result<domain::Store>> {
        if (auto zone = co_await CheckTimeZone(ctx, stores_, req.timezone); !zone)
          co_return Fail(zone.error());
        auto locked = co_await users_.LockUser(ctx, user_id);
        if (!locked)
          co_return FailWrap("failed to check store", locked.error());
        auto existing = co_await stores_.GetStoreByUserID(ctx, user_id);
        if (!existing)
          co_return FailWrap("failed to check store", existing.error());
        if (*existing)
          co_return std::move(**existing);

        domain::Store store;
        store.user_id = user_id;
        store.name = req.name;
        store.description = req.description;
        store.currency = req.currency;
        store.timezone = req.timezone;
        store.is_setup_complete = true;
        bool created = false;
        for (int attempt = 1; attempt <= kNumberedSlugs + kRandomSlugs + 1 && !created; ++attempt) {
          store.id = uuid::NewV4();
          store.slug = SlugOfAttempt(base, attempt, store.id);
          auto inserted = co_await stores_.CreateStoreIfSlugFree(ctx, store);
          if (!inserted)
            co_return FailWrap("failed to create store", inserted.error());
          created = *inserted;
        }
        if (!created) {
          const auto err = errors::New("no free slug for store name: " + req.name);
          co_return FailWrap("failed to create store", err);
        }
        after.Add([this, ctx, name = store.name] {
          log_.Infof(ctx, "Store created successfully: %s", name);
        });
        co_return store;
      });
}

// One statement changes the currency alone: nothing else of the store is read or written back.
Task<Result<>> StoreService::UpdateCurrency(const Context& ctx, platform::Principal caller,
                                            const std::string& currency) {
  if (!caller.HasStore())
    co_return Fail(errors::NotFound("store not found"));
  auto found = co_await stores_.SetStoreCurrency(ctx, caller.store_id, currency);
  if (!found)
    co_return FailWrap("failed to update currency", found.error());
  if (!*found)
    co_return Fail(errors::NotFound("store not found"));
  co_return Result<>{};
}

}  // namespace service
