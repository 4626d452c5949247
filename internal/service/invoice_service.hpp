#pragma once

#include <memory>
#include <string>

#include "internal/pkg/storage/cloudinary.hpp"
#include "internal/service/container.hpp"

namespace service {

using context::Context;

// An invoice with its text document.
struct IssuedInvoice {
  domain::Invoice invoice;
  std::string document, order_number;
};

// Makes the invoice of a paid order (built in memory, never stored) and its text document.
class InvoiceService {
 public:
  InvoiceService(RepoContainer repo, logger::Logger& log,
                 std::shared_ptr<storage::CloudinaryService> storage)
      : repo_(std::move(repo)), log_(log), storage_(std::move(storage)) {}

  // Reads the order and its store through repo (the caller's transaction, when it has one) and
  // builds the invoice and its document from them.
  Task<Result<IssuedInvoice>> BuildInvoice(repository::Repository& repo, const Context& ctx,
                                           const std::string& order_id);
  // BuildInvoice, then the document's storage address.
  Task<Result<domain::Invoice>> GenerateInvoice(repository::Repository& repo, const Context& ctx,
                                                const std::string& order_id);
  Result<> VoidInvoice(const std::string& invoice_id, const std::string& reason);

 private:
  Result<std::string> UploadPdf(const std::string& store_id, const std::string& invoice_number);

  RepoContainer repo_;
  logger::Logger& log_;
  std::shared_ptr<storage::CloudinaryService> storage_;
};

// "INV-<year>-<six upper-case hex characters>".
std::string GenerateInvoiceNumber();
// The plain-text invoice document: head, one line per item, totals.
std::string GeneratePdfContent(const domain::Invoice& invoice, const domain::Order& order,
                               const domain::Store& store);

}  // namespace service
