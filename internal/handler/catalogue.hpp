#pragma once

#include "internal/handler/handler.hpp"

namespace handler {

// The catalogue: products, their images and stock.
class CatalogueHandler : public Area {
 public:
  // max_image_bytes: the largest image upload accepted (the upload section's max_file_size).
  CatalogueHandler(std::shared_ptr<service::ServiceContainer> svc, logger::Logger& log,
                   int64_t max_image_bytes)
      : Area(std::move(svc), log), max_image_bytes_(max_image_bytes) {}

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

  int64_t max_image_bytes_;
};

}  // namespace handler
