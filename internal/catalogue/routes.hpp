#pragma once

#include "internal/catalogue/product_service.hpp"
#include "internal/platform/area.hpp"

namespace handler {

// The catalogue: products, their images and stock.
class CatalogueHandler : public Area {
 public:
  explicit CatalogueHandler(const platform::Parts& parts)
      : Area(parts),
        inventory_service_(parts.Use<service::InventoryService>()),
        product_service_(parts.Use<service::ProductService>()),
        max_image_bytes_(parts.cfg.upload.max_file_size) {}

  void Register(Routes& r);

  Task<void> ListProducts(http::Ctx& c, const Principal& p);
  Task<void> CreateProduct(http::Ctx& c, const Principal& p);
  Task<void> GetProduct(http::Ctx& c, const Principal& p);
  Task<void> UpdateProduct(http::Ctx& c, const Principal& p);
  Task<void> DeleteProduct(http::Ctx& c, const Principal& p);
  Task<void> GetLowStockProducts(http::Ctx& c, const Principal& p);
  Task<void> UploadProductImage(http::Ctx& c, const Principal& p);
  Task<void> ImportProducts(http::Ctx& c, const Principal& p);
  Task<void> GetInventory(http::Ctx& c, const Principal& p);
  Task<void> UpdateStock(http::Ctx& c, const Principal& p);

 private:
  // ListProducts and GetInventory: one algorithm, two services and texts.
  Task<void> ProductPage(http::Ctx& c, const Principal& p, bool inventory);
  // The product a conditional change names, by the path parameter param, locked.
  Current CurrentProduct(std::string_view param);

  std::shared_ptr<service::InventoryService> inventory_service_;
  std::shared_ptr<service::ProductService> product_service_;
  // The largest image upload accepted (the upload section's max_file_size).
  int64_t max_image_bytes_;
};

}  // namespace handler
