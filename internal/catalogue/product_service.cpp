#include "internal/catalogue/product_service.hpp"

#include <algorithm>

#include "internal/platform/errors.hpp"
#include "pkg/http/static.hpp"
#include "pkg/json/binder.hpp"
#include "pkg/uuid/uuid.hpp"

namespace service {

// The store's active product; none for an id that names none there (another store's included).
Task<Result<std::optional<domain::Product>>> StoreProduct(repository::ProductRepository& products,
                                                          const Context& ctx,
                                                          const std::string& store_id,
                                                          const std::string& product_id,
                                                          bool for_update) {
  // An id that is no UUID names no product (and the database would refuse to compare it).
  if (!json::IsUUIDText(product_id) || !json::IsUUIDText(store_id))
    co_return std::optional<domain::Product>{};
  auto read = co_await products.GetProductByID(ctx, store_id, product_id, for_update);
  if (!read)
    co_return FailWrap("failed to get product", read.error());
  co_return std::move(*read);
}

Task<Result<std::vector<domain::Product>>> LowStockProducts(repository::ProductRepository& products,
                                                            const Context& ctx,
                                                            const std::string& store_id) {
  auto list = co_await products.GetLowStockProducts(ctx, store_id, 0);
  if (!list) {
    co_return FailWrap("failed to get low stock products", list.error());
  }
  co_return std::move(*list);
}

Task<Result<domain::Product>> ProductService::CreateProduct(
    const Context& ctx, const std::string& store_id, const ports::CreateProductRequest& req) {
  if (!json::IsUUIDText(store_id))
    co_return Fail("invalid store ID: " + store_id);
  domain::Product p;
  p.id = uuid::NewV4();
  p.store_id = store_id;
  p.name = req.name;
  p.sku = req.sku;
  p.description = req.description;
  p.price = req.price;
  p.cost_price = req.cost_price;
  p.stock_quantity = req.stock_quantity;
  p.low_stock_threshold = req.low_stock_threshold;
  p.category = req.category;
  p.weight = req.weight;
  p.unit = req.unit;
  p.allow_backorder = req.allow_backorder;
  p.status = domain::kProductStatusActive;
  // The product and the first movement of its stock land together. Built in a statement of its
  // own, then awaited: g++ 12 mishandles a lambda temporary inside a co_await expression.
  auto transaction = pg::Transact<domain::Product>(
      *pool_, ctx, [&](pg::AfterCommit&) -> Task<Result<domain::Product>> {
        domain::Product made = p;  // a body run again after a deadlock starts afresh
        if (auto created = co_await products_.CreateProduct(ctx, made); !created)
          co_return FailWrap("failed to create product", created.error());
        if (auto first = co_await movements_.RecordInitial(ctx, made, ctx.Actor()); !first)
          co_return FailWrap("failed to create product", first.error());
        co_return made;
      });
  auto created = co_await std::move(transaction);
  if (!created)
    co_return Fail(created.error());
  log_.Infof(ctx, "Product created successfully: %s", created->name);
  co_return std::move(*created);
}

Task<Result<domain::Product>> ProductService::GetProductForUpdate(const Context& ctx,
                                                                  const std::string& store_id,
                                                                  const std::string& product_id) {
  auto owned = co_await StoreProduct(products_, ctx, store_id, product_id, true);
  if (!owned)
    co_return Fail(owned.error());
  std::optional<domain::Product>& product = *owned;
  if (!product)
    co_return Fail(kErrProductNotFound);
  co_return std::move(*product);
}

Task<Result<domain::Product>> ProductService::GetProduct(const Context& ctx,
                                                         const std::string& store_id,
                                                         const std::string& product_id) {
  auto owned = co_await StoreProduct(products_, ctx, store_id, product_id);
  if (!owned) {
    co_return Fail(owned.error());
  }
  std::optional<domain::Product>& product = *owned;
  if (!product)
    co_return Fail(kErrProductNotFound);
  co_return std::move(*product);
}

Result<> CheckSearch(const ports::PaginationParams& params) {
  if (json::CodePoints(params.search) > kMaxSearchCharacters) {
    return Fail(errors::InvalidArgument("search: at most " + std::to_string(kMaxSearchCharacters) +
                                        " characters"));
  }
  return {};
}

Task<Result<ports::Page<domain::Product>>> ProductService::ListProducts(
    const Context& ctx, const std::string& store_id, const ports::PaginationParams& params) {
  if (auto checked = CheckSearch(params); !checked)
    co_return Fail(checked.error());
  auto page = co_await products_.GetProductsByStoreID(ctx, store_id, params);
  if (!page) {
    co_return FailWrap("failed to list products", page.error());
  }
  co_return ports::Page<domain::Product>{std::move(page->first), page->second};
}

Task<Result<std::vector<domain::Product>>> ProductService::ExportProducts(
    const Context& ctx, const std::string& store_id, const ports::PaginationParams& params,
    const domain::Product* after, int64_t limit) {
  if (auto checked = CheckSearch(params); !checked)
    co_return Fail(checked.error());
  auto page = co_await products_.ExportPage(ctx, store_id, params.search, after, limit);
  if (!page)
    co_return FailWrap("failed to export products", page.error());
  co_return std::move(*page);
}

void ApplyUpdate(domain::Product& p, const ports::UpdateProductRequest& req) {
  record::Apply(UpdatePatch(req), p);
}

record::Patch<domain::Product> UpdatePatch(const ports::UpdateProductRequest& req) {
  return record::PatchFrom<domain::Product>(req, {"stock_quantity", "is_active"});
}

// The members a request names are written, and only they: the stock moves through the ledger
// (a new level is a stock count), and is_active false hides the product as a delete does.
Task<Result<domain::Product>> ProductService::UpdateProduct(
    const Context& ctx, const std::string& store_id, const std::string& product_id,
    const ports::UpdateProductRequest& req) {
  if (!json::IsUUIDText(product_id) || !json::IsUUIDText(store_id))
    co_return Fail(kErrProductNotFound);
  record::Patch<domain::Product> patch = UpdatePatch(req);
  if (req.is_active && *req.is_active)
    patch.Set(&domain::Product::status, domain::kProductStatusActive);
  patch.Set(&domain::Product::updated_at, timeutil::Now());
  // Built in a statement of its own, then awaited: g++ 12 mishandles a lambda temporary
  // inside a co_await expression.
  auto transaction = pg::Transact<domain::Product>(
      *pool_, ctx, [&](pg::AfterCommit&) -> Task<Result<domain::Product>> {
        auto patched = co_await products_.PatchProduct(ctx, store_id, product_id, patch);
        if (!patched)
          co_return FailWrap("failed to update product", patched.error());
        const std::optional<record::Change<domain::Product>>& change = *patched;
        if (!change)
          co_return Fail(kErrProductNotFound);
        // A new level is a stock count, recorded as such in the ledger.
        if (req.stock_quantity && *req.stock_quantity != change->after.stock_quantity) {
          const repository::StockMovementRepository::Cause count{.reason = domain::kMovementCount,
                                                                 .user_id = ctx.Actor()};
          if (auto set =
                  co_await movements_.Set(ctx, store_id, product_id, *req.stock_quantity, count);
              !set)
            co_return FailWrap("failed to update product", set.error());
        }
        // Read before a removal, which the reads of active products no longer see.
        auto changed = co_await GetProduct(ctx, store_id, product_id);
        if (!changed)
          co_return Fail(changed.error());
        if (req.is_active && !*req.is_active) {
          if (auto hidden = co_await products_.DeleteProduct(ctx, store_id, product_id); !hidden)
            co_return FailWrap("failed to update product", hidden.error());
        }
        co_return std::move(changed);
      });
  auto product = co_await std::move(transaction);
  if (!product)
    co_return Fail(product.error());
  log_.Infof(ctx, "Product updated successfully: %s", product->name);
  co_return std::move(product);
}

// One statement, naming the store: nothing is read first.
Task<Result<>> ProductService::DeleteProduct(const Context& ctx, const std::string& store_id,
                                             const std::string& product_id) {
  if (!json::IsUUIDText(product_id) || !json::IsUUIDText(store_id))
    co_return Fail(kErrProductNotFound);
  auto deleted = co_await products_.DeleteProduct(ctx, store_id, product_id);
  if (!deleted)
    co_return FailWrap("failed to delete product", deleted.error());
  const std::optional<std::string>& name = *deleted;
  if (!name)
    co_return Fail(kErrProductNotFound);
  log_.Infof(ctx, "Product deleted successfully: %s", *name);
  co_return Result<>{};
}

Task<Result<std::vector<domain::Product>>> ProductService::GetLowStockProducts(
    const Context& ctx, const std::string& store_id) {
  return LowStockProducts(products_, ctx, store_id);
}

// The bytes are kept as products/<id>.<their type's extension> in the media table, which /uploads
// serves. The name is the stored product's own id (canonical lower-case text), never the text the
// caller sent: one file per product and type however its id was written.
Task<Result<std::string>> ProductService::UploadProductImage(const Context& ctx,
                                                             const std::string& store_id,
                                                             const std::string& product_id,
                                                             const std::string& image,
                                                             const std::string& content_type) {
  (void)content_type;  // the client's word; the bytes say what they are
  // Built in a statement of its own, then awaited: g++ 12 mishandles a lambda temporary
  // inside a co_await expression.
  auto transaction =
      pg::Transact<std::string>(*pool_, ctx, [&](pg::AfterCommit&) -> Task<Result<std::string>> {
        auto product = co_await StoreProduct(products_, ctx, store_id, product_id, true);
        if (!product)
          co_return Fail(product.error());
        if (!*product)
          co_return Fail(kErrProductNotFound);
        // Every instance serves the file: it is stored with the product's change, in the same
        // transaction, so a product never names an image that is not there.
        // Named as the bytes are (the route takes only images it knows), so the path's ending
        // tells what it serves.
        const std::string type = http::ContentTypeFor("", std::string_view(image).substr(0, 512));
        const std::string key =
            "products/" + (*product)->id + std::string(http::ExtensionFor(type));
        const std::string path = "/uploads/" + key;
        if (auto saved = co_await media_.Put(ctx, key, store_id, type, image); !saved)
          co_return FailWrap("failed to save image", saved.error());
        record::Patch<domain::Product> patch;
        patch.Set(&domain::Product::images, std::vector<std::string>{path});
        patch.Set(&domain::Product::updated_at, timeutil::Now());
        auto patched = co_await products_.PatchProduct(ctx, store_id, (*product)->id, patch);
        if (!patched)
          co_return FailWrap("failed to update product", patched.error());
        co_return path;
      });
  co_return co_await std::move(transaction);
}

Task<Result<ports::Page<domain::Product>>> InventoryService::GetInventory(
    const Context& ctx, const std::string& store_id, const ports::PaginationParams& params) {
  if (auto checked = CheckSearch(params); !checked)
    co_return Fail(checked.error());
  auto page = co_await products_.GetProductsByStoreID(ctx, store_id, params);
  if (!page) {
    co_return FailWrap("failed to get inventory", page.error());
  }
  co_return ports::Page<domain::Product>{std::move(page->first), page->second};
}

Task<Result<std::vector<domain::Product>>> InventoryService::GetLowStockProducts(
    const Context& ctx, const std::string& store_id) {
  return LowStockProducts(products_, ctx, store_id);
}

// The level changes in one statement that also writes its movement: a concurrent reservation
// can no longer leave the stock off by an offset, and the ledger sees every change.
Task<Result<domain::Product>> InventoryService::UpdateStock(const Context& ctx,
                                                            const std::string& store_id,
                                                            const std::string& product_id,
                                                            const ports::UpdateStockRequest& req) {
  if (req.quantity.has_value() == req.adjustment.has_value())
    co_return Fail(errors::InvalidArgument("give either quantity or adjustment"));
  if (req.adjustment == 0)
    co_return Fail(errors::InvalidArgument("adjustment must not be 0"));
  repository::StockMovementRepository::Cause cause{
      .reason = req.quantity ? domain::kMovementCount : domain::kMovementAdjustment,
      .user_id = ctx.Actor(),
      .note = req.note};
  if (!req.reason.empty()) {
    const auto reason = record::FromWord<domain::MovementReason>(req.reason);
    if (!reason || std::ranges::find(domain::kMerchantReasons, *reason) ==
                       std::end(domain::kMerchantReasons)) {
      co_return Fail(
          errors::InvalidArgument("invalid reason: one of adjustment, count, return, correction"));
    }
    cause.reason = *reason;
  }
  // An id that is no UUID names no product.
  if (!json::IsUUIDText(product_id))
    co_return Fail(kErrProductNotFound);
  // The movement and the read of the product it left, in one transaction: the answer shows that
  // movement's level. Built in a statement of its own, then awaited: g++ 12 mishandles a lambda
  // temporary inside a co_await expression.
  auto transaction = pg::Transact<domain::Product>(
      *pool_, ctx, [&](pg::AfterCommit& after) -> Task<Result<domain::Product>> {
        Result<std::optional<repository::StockMovementRepository::Moved>> moved;
        if (req.quantity)
          moved = co_await movements_.Set(ctx, store_id, product_id, *req.quantity, cause);
        else
          moved = co_await movements_.Move(ctx, store_id, product_id, *req.adjustment, cause);
        if (!moved)
          co_return FailWrap("failed to update stock", moved.error());
        const auto& done = *moved;
        if (!done)
          co_return Fail(kErrProductNotFound);
        auto product = co_await StoreProduct(products_, ctx, store_id, product_id);
        if (!product)
          co_return Fail(product.error());
        if (!*product)
          co_return Fail(kErrProductNotFound);
        after.Add([this, ctx, name = done->product_name, level = done->movement.balance_after,
                   change = done->movement.change] {
          log_.Infof(ctx, "Stock updated for product %s: %d -> %d", name, level - change, level);
        });
        co_return std::move(**product);
      });
  co_return co_await std::move(transaction);
}

}  // namespace service
