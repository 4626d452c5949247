#pragma once

#include <string>

#include "config/config.hpp"
#include "internal/catalogue/product_repository.hpp"
#include "internal/core/domain/models.hpp"
#include "internal/core/ports/requests.hpp"
#include "internal/core/ports/responses.hpp"
#include "internal/inventory/stock_movement_repository.hpp"
#include "internal/media/media_repository.hpp"
#include "internal/platform/parts.hpp"
#include "internal/platform/principal.hpp"
#include "pkg/pg/transact.hpp"

namespace service {

using context::Context;

// The members of a product a request names, but the stock (which moves only with a ledger
// movement) and is_active (a delete, or the status).
record::Patch<domain::Product> UpdatePatch(const ports::UpdateProductRequest& req);
// The stored product with that patch applied.
void ApplyUpdate(domain::Product& p, const ports::UpdateProductRequest& req);

class ProductService {
 public:
  explicit ProductService(const platform::Parts& parts)
      : pool_(parts.pool),
        products_(parts.db),
        movements_(parts.db),
        media_(parts.db),
        log_(parts.log),
        upload_(parts.cfg.upload) {}

  Task<Result<domain::Product>> CreateProduct(const Context& ctx, const std::string& store_id,
                                              const ports::CreateProductRequest& req);
  Task<Result<>> DeleteProduct(const Context& ctx, const std::string& store_id,
                               const std::string& product_id);
  Task<Result<std::vector<domain::Product>>> GetLowStockProducts(const Context& ctx,
                                                                 const std::string& store_id);
  Task<Result<domain::Product>> GetProduct(const Context& ctx, const std::string& store_id,
                                           const std::string& product_id);
  // The product, its row locked until the request's transaction ends.
  Task<Result<domain::Product>> GetProductForUpdate(const Context& ctx, const std::string& store_id,
                                                    const std::string& product_id);
  // Up to limit of the products the list with params' search shows, newest first, after the
  // given one (none: from the newest): a page of an export.
  Task<Result<std::vector<domain::Product>>> ExportProducts(const Context& ctx,
                                                            const std::string& store_id,
                                                            const ports::PaginationParams& params,
                                                            const domain::Product* after,
                                                            int64_t limit);
  Task<Result<ports::Page<domain::Product>>> ListProducts(const Context& ctx,
                                                          const std::string& store_id,
                                                          const ports::PaginationParams& params);
  // Changes the product; answers it as its GET then shows it (as it was removed, when the change
  // set is_active false).
  Task<Result<domain::Product>> UpdateProduct(const Context& ctx, const std::string& store_id,
                                              const std::string& product_id,
                                              const ports::UpdateProductRequest& req);
  // Creates and updates products from a CSV text with the product export's header (see
  // ImportReport and ImportOptions).
  Task<Result<ports::ImportReport>> ImportProducts(const Context& ctx, const std::string& store_id,
                                                   std::string csv_text,
                                                   ports::ImportOptions options);
  Task<Result<std::string>> UploadProductImage(const Context& ctx, const std::string& store_id,
                                               const std::string& product_id,
                                               const std::string& image,
                                               const std::string& content_type);

 private:
  std::shared_ptr<pg::Pool> pool_;
  repository::ProductRepository products_;
  repository::StockMovementRepository movements_;
  repository::MediaRepository media_;
  logger::Logger& log_;
  config::UploadConfig upload_;
};

class InventoryService {
 public:
  explicit InventoryService(const platform::Parts& parts)
      : pool_(parts.pool), products_(parts.db), movements_(parts.db), log_(parts.log) {}

  Task<Result<ports::Page<domain::Product>>> GetInventory(const Context& ctx,
                                                          const std::string& store_id,
                                                          const ports::PaginationParams& params);
  Task<Result<std::vector<domain::Product>>> GetLowStockProducts(const Context& ctx,
                                                                 const std::string& store_id);
  // Sets or adjusts the stock of the store's product and records the movement; answers the
  // product with its new stock, as its GET then shows it.
  Task<Result<domain::Product>> UpdateStock(const Context& ctx, const std::string& store_id,
                                            const std::string& product_id,
                                            const ports::UpdateStockRequest& req);

 private:
  std::shared_ptr<pg::Pool> pool_;
  repository::ProductRepository products_;
  repository::StockMovementRepository movements_;
  logger::Logger& log_;
};

// A search is a case-insensitive substring of at most this many characters.
inline constexpr size_t kMaxSearchCharacters = 100;
// Refuses a search longer than kMaxSearchCharacters (invalid_argument).
Result<> CheckSearch(const ports::PaginationParams& params);

// The store's products with a stock of 0 or less, lowest first (shared by both services).
Task<Result<std::vector<domain::Product>>> LowStockProducts(repository::ProductRepository& products,
                                                            const Context& ctx,
                                                            const std::string& store_id);

// The store's active product, read by store and id: none for a missing product or another
// store's.
Task<Result<std::optional<domain::Product>>> StoreProduct(repository::ProductRepository& products,
                                                          const Context& ctx,
                                                          const std::string& store_id,
                                                          const std::string& product_id,
                                                          bool for_update = false);

}  // namespace service
