#pragma once

#include <string>

#include "pkg/logger/logger.hpp"

namespace storage {

struct CloudinaryConfig {
  std::string CloudName, APIKey, APISecret, UploadPreset, Environment;
};

// The client object of the outside media storage. Its presence is what the invoice service tests;
// it sends nothing over the network.
class CloudinaryService {
 public:
  CloudinaryService(logger::Logger& log, CloudinaryConfig cfg)
      : config_(std::move(cfg)),
        log_(log),
        baseURL_("https://api.cloudinary.com/v1_1/" + config_.CloudName) {}

  const std::string& BaseURL() const { return baseURL_; }
  // Where an invoice document of the store is kept.
  std::string InvoiceURL(const std::string& storeID, const std::string& invoiceNumber) const {
    return "https://res.cloudinary.com/invoices/" + storeID + "/" + invoiceNumber + ".pdf";
  }

 private:
  CloudinaryConfig config_;
  logger::Logger& log_;
  std::string baseURL_;
};

}  // namespace storage
