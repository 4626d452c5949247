#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/core/domain/models.hpp"
#include "internal/core/ports/requests.hpp"
#include "internal/core/ports/responses.hpp"
#include "internal/database/statements.hpp"
#include "pkg/record/patch.hpp"

namespace repository {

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

class ProductRepository : public Statements {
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
  // The store's active products whose id is one of ids (UUID texts) or whose SKU is one of skus;
  // with for_update their rows stay locked until the transaction ends.
  Task<Result<std::vector<domain::Product>>> GetProductsByIDOrSKU(
      const Context& ctx, const std::string& store_id, const std::vector<std::string>& ids,
      const std::vector<std::string>& skus, bool for_update);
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

  // Remembered across requests; consulted outside transactions only.
  std::shared_ptr<SearchCounts> search_counts_;
};

}  // namespace repository
