/*
 * Manages a store's products, their stock levels and their images. Single-product calls first go
 * through OwnedProduct, which yields nothing unless the product belongs to the calling store; the
 * callers turn that into ErrProductNotFound. UpdateProduct and UploadProductImage write back the
 * whole product they read, so they hold the row's lock in a transaction, while UpdateStock sets
 * the level with a single repository call. Images go to disk through SaveFile before the product
 * row is pointed at them. The product and inventory services share the low-stock query.
 */
#include "internal/service/product_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/service/errors.hpp"
#include "pkg/cpu/pool.hpp"
#include "pkg/json/binder.hpp"
#include "pkg/uuid/uuid.hpp"

namespace service {
namespace {

// Writes bytes to path through a temporary file and a rename, so readers never see half a file.
Result<> SaveFile(const std::string& dir, const std::string& name, const std::string& bytes) {
  // Creates one level only, so the parent directory must exist. EEXIST is the normal case after
  // the first save.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return Fail("mkdir " + dir + ": " + std::strerror(errno));
  // The temporary file sits in the target directory because a rename is atomic only within one
  // file system. The random part keeps two saves of the same name from writing to one temporary
  // file.
  const std::string path = dir + "/" + name,
                    tmp = dir + "/." + name + "." + uuid::RandomHex(6) + ".tmp";
  // O_EXCL makes the open fail if the name is taken, so an existing file is never written into.
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0)
    return Fail("open " + tmp + ": " + std::strerror(errno));
  size_t done = 0;
  // A write may take fewer bytes than asked: of 10 bytes the first call may store 4, and the next
  // starts at offset 4 with 6 left. An error leaves the loop with done short of the size, which
  // the check below treats as failure.
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0)
      break;
    done += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so the final name can't point at content that a crash
  // would lose. A short write skips the flush.
  const bool ok = done == bytes.size() && fsync(fd) == 0;
  // Closed on success and failure alike, so the descriptor does not leak; a failed close also
  // counts as a failed save.
  const int closed = close(fd);
  // The tests run left to right, so the rename happens only once the file is complete, flushed and
  // closed. Until then an older file under path stays in place.
  if (!ok || closed != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    // The message is copied before unlink, which may overwrite errno.
    const std::string err = std::strerror(errno);
    unlink(tmp.c_str());
    return Fail("save " + path + ": " + err);
  }
  return {};
}

}  // namespace

// Has three outcomes: an error when the query fails, an empty optional when the id is malformed,
// unknown or belongs to another store, and otherwise the product. Callers must test the result and
// then the optional before using it. Pass forUpdate with a transaction's repo when the product
// will be written back.
Task<Result<std::optional<domain::Product>>> OwnedProduct(repository::Repository& repo,
                                                          const Context& ctx,
                                                          const std::string& storeID,
                                                          const std::string& productID,
                                                          bool forUpdate) {
  // An id that is no UUID names no product.
  if (!json::IsUUIDText(productID))
    co_return std::optional<domain::Product>{};
  auto product = co_await repo.GetProductByID(ctx, productID, forUpdate);
  if (!product)
    co_return FailWrap("failed to get product", product.error());
  if (*product && (*product)->StoreID != storeID)
    co_return std::optional<domain::Product>{};
  co_return std::move(*product);
}

// Shared by the product and inventory services, so both return the same list and the same error
// text. It is a coroutine that keeps references to its arguments, which must live until it has
// been awaited.
Task<Result<std::vector<domain::Product>>> LowStockProducts(repository::Repository& repo,
                                                            const Context& ctx,
                                                            const std::string& storeID) {
  auto list = co_await repo.GetLowStockProducts(ctx, storeID, 0);
  if (!list) {
    co_return FailWrap("failed to get low stock products", list.error());
  }
  co_return std::move(*list);
}

// Checks the store id, fills a new product from the request and inserts it with one call, so no
// transaction is opened. The id and the active status are set here and do not come from the
// request. The product returned is the one built in memory, not one read back.
Task<Result<domain::Product>> productService::CreateProduct(
    const Context& ctx, const std::string& storeID, const ports::CreateProductRequest& req) {
  if (!json::IsUUIDText(storeID))
    co_return Fail("invalid store ID: " + storeID);
  domain::Product p;
  p.ID = uuid::NewV4();
  p.StoreID = storeID;
  p.Name = req.Name;
  p.SKU = req.SKU;
  p.Description = req.Description;
  p.Price = req.Price;
  p.CostPrice = req.CostPrice;
  p.StockQuantity = req.StockQuantity;
  p.LowStockThreshold = req.LowStockThreshold;
  p.Category = req.Category;
  p.Weight = req.Weight;
  p.Unit = req.Unit;
  p.AllowBackorder = req.AllowBackorder;
  p.Status = domain::ProductStatusActive;
  if (auto created = co_await repo_.Repo->CreateProduct(ctx, p); !created) {
    co_return FailWrap("failed to create product", created.error());
  }
  log_.Infof(ctx, "Product created successfully: %s", p.Name);
  co_return p;
}

Task<Result<domain::Product>> productService::GetProduct(const Context& ctx,
                                                         const std::string& storeID,
                                                         const std::string& productID) {
  auto product = co_await OwnedProduct(*repo_.Repo, ctx, storeID, productID);
  if (!product) {
    co_return Fail(product.error());
  }
  // The outer result is fine here but holds no product, which becomes an error for the caller.
  if (!*product)
    co_return Fail(ErrProductNotFound);
  co_return std::move(**product);
}

Task<Result<ports::Page<domain::Product>>> productService::ListProducts(
    const Context& ctx, const std::string& storeID, const ports::PaginationParams& params) {
  auto page = co_await repo_.Repo->GetProductsByStoreID(ctx, storeID, params);
  if (!page) {
    co_return FailWrap("failed to list products", page.error());
  }
  co_return ports::Page<domain::Product>{std::move(page->first), page->second};
}

// Read and save under the row's lock, so a stock change made meanwhile is never undone.
Task<Result<>> productService::UpdateProduct(const Context& ctx, const std::string& storeID,
                                             const std::string& productID,
                                             const ports::UpdateProductRequest& req) {
  // Built in a statement of its own, then awaited: g++ 12 mishandles a lambda temporary
  // inside a co_await expression.
  auto transaction = repo_.Repo->Transact<std::string>(
      ctx, [&](repository::Repository& repo, pg::AfterCommit&) -> Task<Result<std::string>> {
        // The lambda may capture by reference because this coroutine awaits the transaction before
        // it returns, which keeps the arguments and locals alive.
        auto product = co_await OwnedProduct(repo, ctx, storeID, productID, true);
        if (!product)
          co_return Fail(product.error());
        if (!*product)
          co_return Fail(ErrProductNotFound);
        domain::Product& p = **product;
        // Each field is optional: one left out of the request keeps its stored value, and one that
        // is present replaces it, even with an empty string or 0.
        if (req.Name)
          p.Name = *req.Name;
        if (req.SKU)
          p.SKU = *req.SKU;
        if (req.Description)
          p.Description = *req.Description;
        if (req.Price)
          p.Price = *req.Price;
        if (req.CostPrice)
          p.CostPrice = *req.CostPrice;
        if (req.StockQuantity)
          p.StockQuantity = *req.StockQuantity;
        if (req.LowStockThreshold)
          p.LowStockThreshold = *req.LowStockThreshold;
        if (req.Category)
          p.Category = *req.Category;
        if (req.Weight)
          p.Weight = *req.Weight;
        if (req.Unit)
          p.Unit = *req.Unit;
        if (req.AllowBackorder)
          p.AllowBackorder = *req.AllowBackorder;
        // Only true is handled here; false needs the separate call after the save, and an absent
        // flag leaves the status alone.
        if (req.IsActive && *req.IsActive)
          p.Status = domain::ProductStatusActive;
        // The whole product is written, not just the changed fields, so the values the request
        // left out must be the ones read under the lock.
        if (auto saved = co_await repo.UpdateProduct(ctx, p); !saved)
          co_return FailWrap("failed to update product", saved.error());
        // is_active false hides the product as a delete does.
        if (req.IsActive && !*req.IsActive) {
          // Runs in the same transaction as the save. A request with a new name and is_active
          // false stores the name and then hides the product; if hiding fails, the new name is
          // rolled back as well.
          if (auto hidden = co_await repo.DeleteProduct(ctx, productID); !hidden)
            co_return FailWrap("failed to update product", hidden.error());
        }
        // Only the name leaves the transaction, for the log line written after the commit.
        co_return p.Name;
      });
  auto name = co_await std::move(transaction);
  if (!name)
    co_return Fail(name.error());
  log_.Infof(ctx, "Product updated successfully: %s", *name);
  co_return Result<>{};
}

Task<Result<>> productService::DeleteProduct(const Context& ctx, const std::string& storeID,
                                             const std::string& productID) {
  // The look-up must come first: the repository's delete receives only the product id, so this is
  // where the store is checked. It also supplies the name for the log.
  auto product = co_await OwnedProduct(*repo_.Repo, ctx, storeID, productID);
  if (!product)
    co_return Fail(product.error());
  if (!*product)
    co_return Fail(ErrProductNotFound);
  if (auto deleted = co_await repo_.Repo->DeleteProduct(ctx, productID); !deleted) {
    co_return FailWrap("failed to delete product", deleted.error());
  }
  log_.Infof(ctx, "Product deleted successfully: %s", (*product)->Name);
  co_return Result<>{};
}

Task<Result<std::vector<domain::Product>>> productService::GetLowStockProducts(
    const Context& ctx, const std::string& storeID) {
  // Hands the task on without awaiting it, so ctx and storeID must stay alive until the caller has
  // awaited the result.
  return LowStockProducts(*repo_.Repo, ctx, storeID);
}

// The bytes are kept at <upload_path>/products/<id>.jpg, where /uploads serves them; the id is
// used for the file name only once the look-up has proved it names the caller's product.
Task<Result<std::string>> productService::UploadProductImage(const Context& ctx,
                                                             const std::string& storeID,
                                                             const std::string& productID,
                                                             const std::string& image,
                                                             const std::string& contentType) {
  (void)contentType;
  // Without a configured root the directory below would become "/products" at the top of the file
  // system.
  if (upload_.UploadPath.empty())
    co_return Fail(std::string("upload storage is not configured"));
  // This is the address stored and returned, not the place on disk. It depends on the product id
  // alone, so a new upload replaces the old file and the address stays the same.
  const std::string path = "/uploads/products/" + productID + ".jpg";
  // Built in a statement of its own, then awaited: g++ 12 mishandles a lambda temporary
  // inside a co_await expression.
  auto transaction = repo_.Repo->Transact<std::string>(
      ctx, [&](repository::Repository& repo, pg::AfterCommit&) -> Task<Result<std::string>> {
        // The lock is held while the file is written, so two uploads for one product run one after
        // the other.
        auto product = co_await OwnedProduct(repo, ctx, storeID, productID, true);
        if (!product)
          co_return Fail(product.error());
        if (!*product)
          co_return Fail(ErrProductNotFound);
        const std::string dir = upload_.UploadPath + "/products", name = productID + ".jpg";
        // The job borrows dir, name and image; they stay valid because this coroutine waits for it
        // to finish.
        auto job = [&dir, &name, &image] { return SaveFile(dir, name, image); };
        // SaveFile blocks on disk writes and a flush, so it is handed to cpu::Run and awaited. A
        // failed save returns before the product is changed.
        if (auto saved = co_await cpu::Run(job); !saved)
          co_return FailWrap("failed to save image", saved.error());
        (*product)->Images = std::vector<std::string>{path};
        // Saves the product with an image list that now holds just this path; earlier entries are
        // replaced, not added to.
        if (auto saved = co_await repo.UpdateProduct(ctx, **product); !saved)
          co_return FailWrap("failed to update product", saved.error());
        co_return path;
      });
  co_return co_await std::move(transaction);
}

// Runs the same paged query as ListProducts; only the error text differs.
Task<Result<ports::Page<domain::Product>>> inventoryService::GetInventory(
    const Context& ctx, const std::string& storeID, const ports::PaginationParams& params) {
  auto page = co_await repo_.Repo->GetProductsByStoreID(ctx, storeID, params);
  if (!page) {
    co_return FailWrap("failed to get inventory", page.error());
  }
  co_return ports::Page<domain::Product>{std::move(page->first), page->second};
}

Task<Result<std::vector<domain::Product>>> inventoryService::GetLowStockProducts(
    const Context& ctx, const std::string& storeID) {
  return LowStockProducts(*repo_.Repo, ctx, storeID);
}

// Sets the level in one statement that also yields the level it replaced: a concurrent
// reservation can no longer leave the stock off by an offset.
Task<Result<>> inventoryService::UpdateStock(const Context& ctx, const std::string& storeID,
                                             const std::string& productID, int64_t quantity) {
  // Confirms the store owns the product and fetches its name for the log. The level in this copy
  // is not used, as it may be out of date by the time of the write.
  auto product = co_await OwnedProduct(*repo_.Repo, ctx, storeID, productID);
  if (!product) {
    co_return Fail(product.error());
  }
  if (!*product)
    co_return Fail(ErrProductNotFound);
  auto previous = co_await repo_.Repo->SetProductStock(ctx, storeID, productID, quantity);
  if (!previous) {
    co_return FailWrap("failed to update stock", previous.error());
  }
  // The look-up and the write are separate calls, so the row may be gone in between. An empty
  // result means no level was replaced and is reported as not found.
  if (!*previous)
    co_return Fail(ErrProductNotFound);
  // The old level is the one the write itself replaced: setting 5 on a product that held 12 logs
  // "12 -> 5", even if the look-up had seen another number.
  log_.Infof(ctx, "Stock updated for product %s: %d -> %d", (*product)->Name, **previous, quantity);
  co_return Result<>{};
}

}  // namespace service
