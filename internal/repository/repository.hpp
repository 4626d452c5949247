#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/core/domain/models.hpp"
#include "internal/core/ports/requests.hpp"
#include "internal/core/ports/responses.hpp"
#include "pkg/context/context.hpp"
#include "pkg/context/task.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/pg/pool.hpp"
#include "pkg/pg/transact.hpp"
#include "pkg/record/patch.hpp"

namespace repository {

using context::Context;

// Where a resource's statements run: on the pool, or, for a copy made by On(tx), inside that
// transaction. Every resource repository is one of these; copies are cheap.
template <class Self>
class Statements {
 public:
  // The same statements, run inside tx.
  Self On(pg::Tx& tx) const {
    Self r = static_cast<const Self&>(*this);
    r.db_ = &tx;
    return r;
  }

 protected:
  // The pool, or the pool with a read replica beside it (pg::Replicated).
  std::shared_ptr<pg::Executor> exec_;
  pg::Executor* db_;

 private:
  // Only the resource repository this is the base of may build it.
  friend Self;
  explicit Statements(std::shared_ptr<pg::Executor> exec)
      : exec_(std::move(exec)), db_(exec_.get()) {}
};

// A per-user setting row.
struct Setting {
  std::string id, user_id, key, value;
  domain::Time created_at{}, updated_at{};
};
BOOST_DESCRIBE_STRUCT(Setting, (), (id, user_id, key, value, created_at, updated_at))

// Users: accounts, credentials and reset tokens. A change of the password, a deactivation or a
// deletion moves the user's token generation on in the same statement (a trigger of migration
// 7), which ends every token issued before it.
class UserRepository : public Statements<UserRepository> {
 public:
  explicit UserRepository(std::shared_ptr<pg::Executor> exec) : Statements(std::move(exec)) {}

  Task<Result<>> Create(const Context& ctx, domain::User& user);
  Task<Result<std::optional<domain::User>>> GetByID(const Context& ctx, const std::string& id);
  Task<Result<std::optional<domain::User>>> GetByEmail(const Context& ctx,
                                                       const std::string& email);
  // What the token check needs of the user; none when there is no such user.
  Task<Result<std::optional<domain::AccountStanding>>> GetStanding(const Context& ctx,
                                                                   const std::string& id);
  // The profile fields a user may change; an empty one keeps what is stored. False when there
  // is no such user.
  struct ProfileChange {
    std::string first_name, last_name, phone, avatar;
  };
  Task<Result<bool>> UpdateProfile(const Context& ctx, const std::string& id,
                                   const ProfileChange& change);
  // False when there is no such user.
  Task<Result<bool>> SetPasswordHash(const Context& ctx, const std::string& id,
                                     const std::string& hash);
  // Password-reset requests of the user made within the last hour, pending or not.
  Task<Result<int64_t>> RecentResets(const Context& ctx, const std::string& id);
  // A new pending reset token (its hash) of the user, beside any pending one; the user's tokens
  // spent or expired a day ago go.
  Task<Result<>> AddResetToken(const Context& ctx, const std::string& id,
                               const std::string& token_hash, domain::Time expiry);
  // Whether a reset token (its hash) is pending: known, unspent and not yet expired.
  Task<Result<bool>> ResetTokenValid(const Context& ctx, const std::string& token_hash);
  // Sets the password of the user whose pending reset token has that hash and spends it with
  // every other pending token of the user; the user's id and e-mail, or none when no such token
  // is pending.
  struct Reset {
    std::string id, email;
  };
  Task<Result<std::optional<Reset>>> ResetPassword(const Context& ctx,
                                                   const std::string& token_hash,
                                                   const std::string& hash);
  // Locks the user's row until the transaction ends; false when there is no such user.
  Task<Result<bool>> LockUser(const Context& ctx, const std::string& id);
};

// Refresh tokens, by the hash of their id: a login starts a family, each refresh spends its
// token and adds the next one to the family.
class RefreshTokenRepository : public Statements<RefreshTokenRepository> {
 public:
  explicit RefreshTokenRepository(std::shared_ptr<pg::Executor> exec)
      : Statements(std::move(exec)) {}

  struct Issued {
    std::string token_hash, user_id, family_id;
    domain::Time expires_at{};
  };
  Task<Result<>> Add(const Context& ctx, const Issued& token);
  // Spends the user's token when it is live (neither spent nor revoked, not expired); its
  // family, or none when it is not live.
  Task<Result<std::optional<std::string>>> Spend(const Context& ctx, const std::string& token_hash,
                                                 const std::string& user_id);
  // Revokes every live token of the family of this token when it was spent already (a spent
  // token presented again); whether it was.
  Task<Result<bool>> RevokeFamilyOfSpent(const Context& ctx, const std::string& token_hash);
  // Removes the tokens expired for more than a day; returns how many.
  Task<Result<int64_t>> Sweep(const Context& ctx);
};

// Stores, and who belongs to each.
class StoreRepository : public Statements<StoreRepository> {
 public:
  explicit StoreRepository(std::shared_ptr<pg::Executor> exec) : Statements(std::move(exec)) {}

  Task<Result<>> CreateStore(const Context& ctx, domain::Store& store);
  // Inserts unless another store has the slug; false then, with nothing written.
  Task<Result<bool>> CreateStoreIfSlugFree(const Context& ctx, domain::Store& store);
  // With for_update the row stays locked until the transaction ends.
  Task<Result<std::optional<domain::Store>>> GetStoreByID(const Context& ctx, const std::string& id,
                                                          bool for_update = false);
  // The store a new token of the user acts for: the one they own, else the one they joined
  // first; none when they belong to none.
  Task<Result<std::optional<std::string>>> FirstStoreOf(const Context& ctx,
                                                        const std::string& user_id);
  Task<Result<std::optional<domain::Store>>> GetStoreByUserID(const Context& ctx,
                                                              const std::string& user_id,
                                                              bool for_update = false);
  Task<Result<>> UpdateStore(const Context& ctx, domain::Store& store);
  // Whether the database knows the zone name (exactly as it lists it in pg_timezone_names).
  Task<Result<bool>> IsKnownTimeZone(const Context& ctx, const std::string& name);
  // Sets the currency of the store; false when there is no such store.
  Task<Result<bool>> SetStoreCurrency(const Context& ctx, const std::string& store_id,
                                      const std::string& currency);
};

// Settings: per-user values beside the store.
class SettingsRepository : public Statements<SettingsRepository> {
 public:
  explicit SettingsRepository(std::shared_ptr<pg::Executor> exec) : Statements(std::move(exec)) {}

  Task<Result<>> SetSetting(const Context& ctx, const Setting& setting);
  Task<Result<std::vector<Setting>>> GetSettingsByUserID(const Context& ctx,
                                                         const std::string& user_id);
};

// Products and their stock.
// Counts of a search's matches, remembered per store under the version of the store's catalogue
// they were counted at (store_catalogues.version moves with every change a search could see):
// paging through a search counts its matches once. Bounded: when full, it starts over.
class SearchCounts {
 public:
  std::optional<int64_t> Find(const std::string& store_id, const std::string& search,
                              int64_t version) const;
  void Keep(const std::string& store_id, const std::string& search, int64_t version, int64_t count);

 private:
  static constexpr size_t kMaxKept = 10000;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::pair<int64_t, int64_t>> counts_;  // version, count
};

class ProductRepository : public Statements<ProductRepository> {
 public:
  explicit ProductRepository(std::shared_ptr<pg::Executor> exec)
      : Statements(std::move(exec)), search_counts_(std::make_shared<SearchCounts>()) {}

  Task<Result<>> CreateProduct(const Context& ctx, domain::Product& product);
  // The store's active product with that id; with for_update its row stays locked until the
  // transaction ends.
  Task<Result<std::optional<domain::Product>>> GetProductByID(const Context& ctx,
                                                              const std::string& store_id,
                                                              const std::string& id,
                                                              bool for_update = false);
  // The store's active products among ids, read from the primary and locked in id order until
  // the transaction ends; an unknown id (another store's, a deleted product's) is simply absent.
  // A product deleted while this waited for its lock is absent too: the condition is checked
  // again on the row as the lock finds it. Every
  // transaction that changes several products' stock takes their locks this way first, so two
  // of them never wait on each other in opposite orders.
  Task<Result<std::vector<domain::Product>>> LockProducts(const Context& ctx,
                                                          const std::string& store_id,
                                                          const std::vector<std::string>& ids);
  Task<Result<std::pair<std::vector<domain::Product>, int64_t>>> GetProductsByStoreID(
      const Context& ctx, const std::string& store_id, const ports::PaginationParams& params);
  // Up to limit of the products a list with this search shows, newest first, after the given
  // one (none: from the newest).
  Task<Result<std::vector<domain::Product>>> ExportPage(const Context& ctx,
                                                        const std::string& store_id,
                                                        const std::string& search,
                                                        const domain::Product* after,
                                                        int64_t limit);
  // Holds the store's import turn until the transaction ends.
  Task<Result<>> LockImports(const Context& ctx, const std::string& store_id);
  // The store's active products whose SKU is one of skus, in SKU order; with for_update their
  // rows stay locked until the transaction ends.
  Task<Result<std::vector<domain::Product>>> GetProductsBySKU(const Context& ctx,
                                                              const std::string& store_id,
                                                              const std::vector<std::string>& skus,
                                                              bool for_update);
  Task<Result<std::vector<domain::Product>>> GetLowStockProducts(const Context& ctx,
                                                                 const std::string& store_id,
                                                                 int64_t threshold);
  // Writes the patch's members of the store's active product and nothing else; the product
  // before and after, or none when there is no such product. The stock is never patched: it
  // moves with its ledger.
  Task<Result<std::optional<record::Change<domain::Product>>>> PatchProduct(
      const Context& ctx, const std::string& store_id, const std::string& id,
      const record::Patch<domain::Product>& patch);
  // Hides the store's active product; its name, or none when there is no such product.
  Task<Result<std::optional<std::string>>> DeleteProduct(const Context& ctx,
                                                         const std::string& store_id,
                                                         const std::string& id);
  Task<Result<int64_t>> CountProductsByStoreID(const Context& ctx, const std::string& store_id);

 private:
  // The matches of a search in the store, counted or remembered.
  Task<Result<int64_t>> CountMatches(const Context& ctx, const std::string& store_id,
                                     const std::string& search, int64_t version);

  // Shared by every copy (On(tx) included); consulted outside transactions only.
  std::shared_ptr<SearchCounts> search_counts_;
};

// The stock ledger. Every change of a product's stock goes through Move or Set, which write the
// movement in the same statement as the change, so the stock is always the sum of the product's
// movements. The movement records the level after it under the row's lock: a product's balances
// follow each other without gaps.
class StockMovementRepository : public Statements<StockMovementRepository> {
 public:
  explicit StockMovementRepository(std::shared_ptr<pg::Executor> exec)
      : Statements(std::move(exec)) {}

  // What a movement records beside the numbers.
  struct Cause {
    domain::MovementReason reason{};
    std::optional<std::string> order_id{};
    std::string user_id{}, note{};  // empty: none
  };
  // A movement written, with the name of the product it moved (for the log lines of callers).
  struct Moved {
    domain::StockMovement movement;
    std::string product_name{};
  };
  // Adds change (signed) to the stock of an active product of the store; none when there is no
  // such product.
  Task<Result<std::optional<Moved>>> Move(const Context& ctx, const std::string& store_id,
                                          const std::string& product_id, int64_t change,
                                          const Cause& cause);
  // Sets the stock of an active product of the store to quantity; the movement holds the
  // difference. None when there is no such product.
  Task<Result<std::optional<Moved>>> Set(const Context& ctx, const std::string& store_id,
                                         const std::string& product_id, int64_t quantity,
                                         const Cause& cause);
  // The first movement of a product just inserted: its whole stock.
  Task<Result<>> RecordInitial(const Context& ctx, const domain::Product& product,
                               const std::string& user_id);

  // A page of the store's movements that pass the filter, newest first, and the first movement
  // of the next page when there is one (page_size + 1 at most).
  Task<Result<std::vector<domain::StockMovement>>> List(const Context& ctx,
                                                        const std::string& store_id,
                                                        const ports::MovementFilter& filter);
  Task<Result<int64_t>> Count(const Context& ctx, const std::string& store_id,
                              const ports::MovementFilter& filter);
};

// Invoices and credit notes: numbered in the issuing transaction, never changed afterwards.
class InvoiceRepository : public Statements<InvoiceRepository> {
 public:
  explicit InvoiceRepository(std::shared_ptr<pg::Executor> exec) : Statements(std::move(exec)) {}

  // Draws the next number of the document's series (its store, kind and the store's calendar
  // year) and stores the document; fills in id, number, series_year, sequence and issued_at.
  // Only inside a transaction: the series stays locked until it ends.
  Task<Result<>> Issue(const Context& ctx, domain::InvoiceDocument& doc);
  Task<Result<std::optional<domain::InvoiceDocument>>> GetByID(const Context& ctx,
                                                               const std::string& store_id,
                                                               const std::string& id);
  // The order's invoice (not its credit note); with for_update its row stays locked.
  Task<Result<std::optional<domain::InvoiceDocument>>> GetOfOrder(const Context& ctx,
                                                                  const std::string& store_id,
                                                                  const std::string& order_id,
                                                                  bool for_update = false);
  Task<Result<>> MarkCredited(const Context& ctx, const std::string& store_id,
                              const std::string& id);
  Task<Result<std::pair<std::vector<domain::InvoiceDocument>, int64_t>>> List(
      const Context& ctx, const std::string& store_id, const ports::InvoiceFilter& filter);

  // Documents mailed in the last 24 hours by the store, and to the recipient by any store (the
  // address compared without case), with the seconds until the oldest of each leaves the count.
  // Only inside a transaction: the store's sends and the recipient's stay locked until it ends,
  // so two sends at once cannot both take the last place under a cap.
  struct SendCounts {
    int64_t store = 0, recipient = 0;
    int64_t store_frees_in = 0, recipient_frees_in = 0;
  };
  Task<Result<SendCounts>> CountSends(const Context& ctx, const std::string& store_id,
                                      const std::string& recipient);
  // Counts a send of the document to the recipient; its id. The store's sends older than a day,
  // which no count reads, go.
  Task<Result<int64_t>> RecordSend(const Context& ctx, const std::string& store_id,
                                   const std::string& invoice_id, const std::string& recipient);
  // Takes back a counted send whose message could not be written.
  Task<Result<>> ForgetSend(const Context& ctx, int64_t id);
};

// Low-stock alerts, opened and closed by the database as movements land (see the migration).
class StockAlertRepository : public Statements<StockAlertRepository> {
 public:
  explicit StockAlertRepository(std::shared_ptr<pg::Executor> exec) : Statements(std::move(exec)) {}

  // A page of the store's open alerts, newest first, and how many are open.
  Task<Result<std::pair<std::vector<domain::StockAlert>, int64_t>>> ListOpen(
      const Context& ctx, const std::string& store_id, int64_t page, int64_t page_size);

  // An opened alert the owner has not been told about, with what the message needs.
  struct Unnotified {
    int64_t id = 0;
    std::string product_id, product_name, sku, store_name, owner_email;
    int64_t stock_at_open = 0, threshold = 0;
    bool mailed_within_hour = false;  // a message for the product went out in the last hour
  };
  // Up to limit such alerts, oldest first, locked for the rest of the transaction; alerts
  // another transaction holds are skipped.
  Task<Result<std::vector<Unnotified>>> ClaimUnnotified(const Context& ctx, int64_t limit);
  // Marks the alert as told, mailed or not.
  Task<Result<>> MarkNotified(const Context& ctx, int64_t id, bool mailed);
};

// The stored answers of requests sent with an Idempotency-Key, per scope (the caller's store).
class IdempotencyRepository : public Statements<IdempotencyRepository> {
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

// Orders with their items.
class OrderRepository : public Statements<OrderRepository> {
 public:
  explicit OrderRepository(std::shared_ptr<pg::Executor> exec) : Statements(std::move(exec)) {}

  Task<Result<>> CreateOrder(const Context& ctx, domain::Order& order,
                             std::vector<domain::OrderItem>& items);
  // The store's order with its items and their products; with for_update the order row stays
  // locked.
  Task<Result<std::optional<domain::Order>>> GetOrderByID(const Context& ctx,
                                                          const std::string& store_id,
                                                          const std::string& id,
                                                          bool for_update = false);
  Task<Result<std::pair<std::vector<domain::Order>, int64_t>>> GetOrdersByStoreID(
      const Context& ctx, const std::string& store_id, const ports::PaginationParams& params,
      const std::string& status, const std::string& payment_status);
  // Up to limit of the orders a list with these filters shows, newest first, after the given one
  // (none: from the newest); without their lines.
  Task<Result<std::vector<domain::Order>>> ExportPage(const Context& ctx,
                                                      const std::string& store_id,
                                                      const std::string& status,
                                                      const std::string& payment_status,
                                                      const domain::Order* after, int64_t limit);
  // Writes the states of the store's order with the order's id.
  Task<Result<>> UpdateOrder(const Context& ctx, domain::Order& order);
  // Names the order's invoice.
  Task<Result<>> SetInvoice(const Context& ctx, const std::string& store_id,
                            const std::string& order_id, const std::string& invoice_id);
  // Serialises numbering in the store for the rest of the transaction, then counts the day's
  // orders.
  Task<Result<std::string>> GenerateOrderNumber(const Context& ctx, const std::string& store_id);
  Task<Result<std::vector<domain::OrderItem>>> GetOrderItemsByOrderID(const Context& ctx,
                                                                      const std::string& order_id);
};

// Figures over a store's orders and products.
class AnalyticsRepository : public Statements<AnalyticsRepository> {
 public:
  explicit AnalyticsRepository(std::shared_ptr<pg::Executor> exec) : Statements(std::move(exec)) {}

  // Sales and order counts since today and since the month start on the store's clock, orders
  // awaiting payment, the zone of that clock, and the store's active and sold-out products. A
  // sale is an order neither cancelled nor refunded.
  Task<Result<ports::OrderStats>> GetOrderStats(const Context& ctx, const std::string& store_id,
                                                domain::Time now);
  // Calendar units to go back from now.
  struct CalendarSpan {
    int years = 0, months = 0, days = 0;
  };
  struct DailySales {
    std::string timezone;                // the store's clock
    std::vector<ports::SalesData> days;  // only days with sales, in date order
  };
  // Sales per calendar day of the store, from `back` before now until now.
  Task<Result<DailySales>> GetDailySales(const Context& ctx, const std::string& store_id,
                                         domain::Time now, CalendarSpan back);
  struct InventoryFigures {
    int64_t products = 0, low_stock = 0, out_of_stock = 0;
    money::Money stock_value;
  };
  // Counts and the stock value (stock times price) over all the store's active products.
  Task<Result<InventoryFigures>> GetInventoryFigures(const Context& ctx,
                                                     const std::string& store_id);
};

// Period reports over a store's orders, on the store's own calendar.
class ReportRepository : public Statements<ReportRepository> {
 public:
  explicit ReportRepository(std::shared_ptr<pg::Executor> exec) : Statements(std::move(exec)) {}

  struct SalesBuckets {
    std::string timezone;
    std::vector<ports::SalesRow> rows;  // every bucket of the period, those without sales too
  };
  // The period's figures per bucket of q.interval; a bucket is clipped to the period, and its
  // start and end are the store's local days. net_sales and average_order_value are left to the
  // caller.
  Task<Result<SalesBuckets>> GetSalesBuckets(const Context& ctx, const std::string& store_id,
                                             const ports::ReportQuery& q);
  // The period's top q.limit products by revenue and by quantity, and categories by revenue.
  Task<Result<ports::ProductReport>> GetProductRanking(const Context& ctx,
                                                       const std::string& store_id,
                                                       const ports::ReportQuery& q);
};

// What is stored of an uploaded file besides its bytes.
struct MediaHead {
  std::string content_type, sha256;
  int64_t size = 0;
  domain::Time updated_at{};
};
BOOST_DESCRIBE_STRUCT(MediaHead, (), (content_type, sha256, size, updated_at))

// Uploaded files by their address below /uploads: written whole, read a piece at a time.
class MediaRepository : public Statements<MediaRepository> {
 public:
  explicit MediaRepository(std::shared_ptr<pg::Executor> exec) : Statements(std::move(exec)) {}

  using Head = MediaHead;
  // Stores bytes at path, replacing what was there.
  Task<Result<>> Put(const Context& ctx, const std::string& path,
                     const std::optional<std::string>& store_id, const std::string& content_type,
                     const std::string& bytes);
  // Stores bytes at path unless something is there already; whether it stored them.
  Task<Result<bool>> PutIfAbsent(const Context& ctx, const std::string& path,
                                 const std::string& content_type, const std::string& bytes);
  // What is stored at path, without its bytes; none when nothing is.
  Task<Result<std::optional<Head>>> GetHead(const Context& ctx, const std::string& path);
  // length bytes from offset (fewer at the end); none when nothing is stored at path.
  Task<Result<std::optional<std::string>>> GetPiece(const Context& ctx, const std::string& path,
                                                    int64_t offset, int64_t length);
};

// Every resource's repository; the only place that speaks SQL. A change that spans resources
// runs in one transaction through Transact, where each member runs inside it.
class Repository {
 public:
  // The statements report their failures through their Result and leave the logging to the
  // services.
  // With reads given (the pool and a replica), statements run through it; transactions always
  // run on the pool, the primary.
  explicit Repository(const std::shared_ptr<pg::Pool>& db,
                      const std::shared_ptr<pg::Executor>& reads = nullptr)
      : Repository(reads ? reads : std::shared_ptr<pg::Executor>(db), db) {}

  Task<Result<pg::Tx>> Begin(const Context& ctx) { return pool_->Begin(ctx); }
  // The connections, waits and pipelines of the pool the statements run on, read now.
  [[nodiscard]] pg::Pool::Stats PoolStats() const { return pool_->GetStats(); }
  // The same repositories, run inside tx.
  Repository On(pg::Tx& tx) const {
    Repository r = *this;
    r.users = users.On(tx);
    r.refresh_tokens = refresh_tokens.On(tx);
    r.stores = stores.On(tx);
    r.settings = settings.On(tx);
    r.products = products.On(tx);
    r.movements = movements.On(tx);
    r.alerts = alerts.On(tx);
    r.idempotency = idempotency.On(tx);
    r.orders = orders.On(tx);
    r.invoices = invoices.On(tx);
    r.analytics = analytics.On(tx);
    r.reports = reports.On(tx);
    r.media = media.On(tx);
    return r;
  }
  // Runs body(repo, after) in one transaction, repo being this repository On() it: committed
  // when body succeeds, rolled back when it fails, run again when it loses a deadlock; the
  // after-commit steps (log lines of what changed) run once it has committed.
  template <class T, class Body>
  Task<Result<T>> Transact(const Context& ctx, Body body) {
    return pg::Transact<T>(
        *pool_, ctx,
        [this, body = std::move(body)](pg::Tx& tx, pg::AfterCommit& after) -> Task<Result<T>> {
          Repository repo = On(tx);
          co_return co_await body(repo, after);
        });
  }

  // Runs op with every statement it makes through this repository (and every Transact under it)
  // in one transaction, kept when keep(result) holds (see pg::InRequestTx).
  template <class T, class Op, class Keep>
  Task<Result<T>> InRequestTx(const Context& ctx, Op op, Keep keep) {
    return pg::InRequestTx<T>(*pool_, ctx, std::move(op), std::move(keep));
  }

  UserRepository users;
  RefreshTokenRepository refresh_tokens;
  StoreRepository stores;
  SettingsRepository settings;
  ProductRepository products;
  StockMovementRepository movements;
  StockAlertRepository alerts;
  IdempotencyRepository idempotency;
  OrderRepository orders;
  InvoiceRepository invoices;
  AnalyticsRepository analytics;
  ReportRepository reports;
  MediaRepository media;

 private:
  Repository(const std::shared_ptr<pg::Executor>& exec, std::shared_ptr<pg::Pool> db)
      : users(exec),
        refresh_tokens(exec),
        stores(exec),
        settings(exec),
        products(exec),
        movements(exec),
        alerts(exec),
        idempotency(exec),
        orders(exec),
        invoices(exec),
        analytics(exec),
        reports(exec),
        media(exec),
        pool_(std::move(db)) {}

  std::shared_ptr<pg::Pool> pool_;
};

}  // namespace repository
