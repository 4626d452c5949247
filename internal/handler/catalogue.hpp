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

  Task<void> ListProducts(http::Ctx& c);
  Task<void> CreateProduct(http::Ctx& c);
  Task<void> GetProduct(http::Ctx& c);
  Task<void> UpdateProduct(http::Ctx& c);
  Task<void> DeleteProduct(http::Ctx& c);
  Task<void> GetLowStockProducts(http::Ctx& c);
  Task<void> UploadProductImage(http::Ctx& c);
  Task<void> ImportProducts(http::Ctx& c);
  Task<void> GetInventory(http::Ctx& c);
  Task<void> UpdateStock(http::Ctx& c);

 private:
  // ListProducts and GetInventory: one algorithm, two services and texts.
  Task<void> ProductPage(http::Ctx& c, bool inventory);
  // The product a conditional change names, by the path parameter param, locked.
  Current CurrentProduct(std::string_view param);

  int64_t max_image_bytes_;
};

}  // namespace handler
