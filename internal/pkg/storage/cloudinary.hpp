#pragma once

#include <string>

#include "pkg/logger/logger.hpp"

namespace storage {

struct CloudinaryConfig {
  std::string cloud_name, api_key, api_secret, upload_preset, environment;
};

// The client object of the outside media storage. Its presence is what the invoice service tests;
// it sends nothing over the network.
class CloudinaryService {
 public:
  CloudinaryService(logger::Logger& log, CloudinaryConfig cfg)
      : config_(std::move(cfg)),
        log_(log),
        base_url_("https://api.cloudinary.com/v1_1/" + config_.cloud_name) {}

  [[nodiscard]] const std::string& BaseURL() const { return base_url_; }
  // Where an invoice document of the store is kept.
  [[nodiscard]] std::string InvoiceURL(const std::string& store_id,
                                       const std::string& invoice_number) const {
    return "https://res.cloudinary.com/invoices/" + store_id + "/" + invoice_number + ".pdf";
  }

 private:
  CloudinaryConfig config_;
  logger::Logger& log_;
  std::string base_url_;
};

}  // namespace storage
