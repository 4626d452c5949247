/*
 * Declares the product and inventory services behind their ports, plus the helpers they share. The
 * port methods are tasks that yield a Result, so a failure reaches the caller as a value to test
 * before use. UpdatePatch and ApplyUpdate work from the same request, so what is written and what
 * the product looks like afterwards come from one patch. Stock stays out of that path and has its
 * own entry, UpdateStock. LowStockProducts and StoreProduct take the repository as an argument, so
 * they can run on whichever one the caller is using.
 */
#pragma once

#include <string>

#include "config/config.hpp"
#include "internal/core/ports/services.hpp"
#include "internal/service/container.hpp"

namespace service {

using context::Context;

// The members of a product a request names, but the stock (which moves only with a ledger
// movement) and is_active (a delete, or the status).
record::Patch<domain::Product> UpdatePatch(const ports::UpdateProductRequest& req);
// The stored product with that patch applied.
void ApplyUpdate(domain::Product& p, const ports::UpdateProductRequest& req);

// Only a reference to the logger is kept, so the logger must outlive the service and any task
// still running on it.
class ProductService : public ports::ProductService {
 public:
  ProductService(RepoContainer repo, logger::Logger& log, config::UploadConfig upload)
      : repo_(std::move(repo)), log_(log), upload_(std::move(upload)) {}

  // A coroutine does not copy what it takes by reference: the context, ids and request must stay
  // alive until the returned task has finished. The same holds for the other methods here.
  Task<Result<domain::Product>> CreateProduct(const Context& ctx, const std::string& store_id,
                                              const ports::CreateProductRequest& req) override;
  Task<Result<>> DeleteProduct(const Context& ctx, const std::string& store_id,
                               const std::string& product_id) override;
  // With stocks of 4, 0 and -2 the answer is -2, then 0. Levels below zero can occur because a
  // product may allow backorders.
  Task<Result<std::vector<domain::Product>>> GetLowStockProducts(
      const Context& ctx, const std::string& store_id) override;
  Task<Result<domain::Product>> GetProduct(const Context& ctx, const std::string& store_id,
                                           const std::string& product_id) override;
  Task<Result<domain::Product>> GetProductForUpdate(const Context& ctx, const std::string& store_id,
                                                    const std::string& product_id) override;
  // The pointer lets a call name no product at all. It is borrowed, so a product passed here must
  // outlive the task.
  Task<Result<std::vector<domain::Product>>> ExportProducts(const Context& ctx,
                                                            const std::string& store_id,
                                                            const ports::PaginationParams& params,
                                                            const domain::Product* after,
                                                            int64_t limit) override;
  Task<Result<ports::Page<domain::Product>>> ListProducts(
      const Context& ctx, const std::string& store_id,
      const ports::PaginationParams& params) override;
  // A change of stock cannot be made through this call, since UpdatePatch leaves it out; it
  // belongs to InventoryService::UpdateStock.
  Task<Result<>> UpdateProduct(const Context& ctx, const std::string& store_id,
                               const std::string& product_id,
                               const ports::UpdateProductRequest& req) override;
  // The text is taken by value, so the task owns it and the caller may let go of its own copy,
  // unlike the image of UploadProductImage.
  Task<Result<ports::ImportReport>> ImportProducts(const Context& ctx, const std::string& store_id,
                                                   std::string csv_text,
                                                   ports::ImportOptions options) override;
  // The image is borrowed for the whole upload. A std::string carries its length, so zero bytes in
  // the data are kept.
  Task<Result<std::string>> UploadProductImage(const Context& ctx, const std::string& store_id,
                                               const std::string& product_id,
                                               const std::string& image,
                                               const std::string& content_type) override;

 private:
  RepoContainer repo_;
  logger::Logger& log_;
  // A copy made at construction: later changes to the caller's configuration are not seen here.
  config::UploadConfig upload_;
};

class InventoryService : public ports::InventoryService {
 public:
  InventoryService(RepoContainer repo, logger::Logger& log) : repo_(std::move(repo)), log_(log) {}

  Task<Result<ports::Page<domain::Product>>> GetInventory(
      const Context& ctx, const std::string& store_id,
      const ports::PaginationParams& params) override;
  Task<Result<std::vector<domain::Product>>> GetLowStockProducts(
      const Context& ctx, const std::string& store_id) override;
  // Takes the store id beside the product id, as StoreProduct does, so a product can be looked up
  // within its own store.
  Task<Result<>> UpdateStock(const Context& ctx, const std::string& store_id,
                             const std::string& product_id,
                             const ports::UpdateStockRequest& req) override;

 private:
  RepoContainer repo_;
  logger::Logger& log_;
};

// A search is a case-insensitive substring of at most this many characters.
inline constexpr size_t kMaxSearchCharacters = 100;
// Refuses a search longer than kMaxSearchCharacters (invalid_argument).
Result<> CheckSearch(const ports::PaginationParams& params);

// The store's products with a stock of 0 or less, lowest first (shared by both services).
Task<Result<std::vector<domain::Product>>> LowStockProducts(repository::Repository& repo,
                                                            const Context& ctx,
                                                            const std::string& store_id);

// The store's active product, read by store and id: none for a missing product or another
// store's.
Task<Result<std::optional<domain::Product>>> StoreProduct(repository::Repository& repo,
                                                          const Context& ctx,
                                                          const std::string& store_id,
                                                          const std::string& product_id,
                                                          bool for_update = false);

}  // namespace service
