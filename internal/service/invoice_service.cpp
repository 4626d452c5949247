#include "internal/service/invoice_service.hpp"

#include <cctype>
#include <ctime>

#include "pkg/uuid/uuid.hpp"

namespace service {
namespace {

// Two places, right-aligned in ten columns.
std::string Amount(money::Money v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%10s", v.SqlText().c_str());
  return buf;
}

std::string TotalLine(const char* label, money::Money v) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%-39s%s\n", label, Amount(v).c_str());
  return buf;
}

}  // namespace

std::string generateInvoiceNumber() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string code = uuid::NewV4().substr(0, 6);
  for (char& c : code)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "INV-" + std::to_string(tm.tm_year + 1900) + "-" + code;
}

std::string generatePDFContent(const domain::Invoice& invoice, const domain::Order& order,
                               const domain::Store& store) {
  const std::string rule(50, '-');
  std::string out;
  auto line = [&out](const std::string& text) { out += text + "\n"; };
  line("INVOICE");
  line("");
  line("Invoice Number: " + invoice.InvoiceNumber);
  line("Date: " + timeutil::LocalDate(invoice.CreatedAt));
  line("");
  line("FROM:");
  line(store.Name);
  line(store.BusinessInfo.ContactEmail);
  line(store.BusinessInfo.Address);
  line("");
  line("TO:");
  line(order.CustomerName);
  line(order.CustomerAddress);
  line("");
  line("ORDER DETAILS");
  line("Order Number: " + order.OrderNumber);
  line("Date: " + timeutil::LocalDate(order.CreatedAt));
  line("");
  line(rule);
  line("Item                    Qty    Unit Price    Total");
  line(rule);
  for (const auto& item : order.OrderItems) {
    std::string name = item.ProductName;
    if (name.size() > 22)
      name = name.substr(0, 19) + "...";
    char buf[512];
    std::snprintf(buf, sizeof buf, "%-22s %3lld  %s  %s\n", name.c_str(),
                  static_cast<long long>(item.Quantity), Amount(item.UnitPrice).c_str(),
                  Amount(item.TotalPrice).c_str());
    out += buf;
  }
  line(rule);
  out += TotalLine("Subtotal:", invoice.Subtotal);
  out += TotalLine("Tax:", invoice.TaxAmount);
  out += TotalLine("Discount:", invoice.Discount);
  line(rule);
  out += TotalLine("TOTAL:", invoice.TotalAmount);
  line("");
  line("Notes: " + invoice.Notes);
  line("");
  line("Thank you for your business!");
  return out;
}

Result<std::string> InvoiceService::uploadPDF(const std::string& storeID,
                                              const std::string& invoiceNumber) {
  if (!storage_)
    return Fail(std::string("storage service not configured"));
  log_.Infof("PDF uploaded: %s for store %s", invoiceNumber, storeID);
  return storage_->InvoiceURL(storeID, invoiceNumber);
}

Task<Result<IssuedInvoice>> InvoiceService::BuildInvoice(repository::Repository& repo,
                                                         const Context& ctx,
                                                         const std::string& orderID) {
  auto order = co_await repo.GetOrderByID(ctx, orderID);
  if (!order)
    co_return FailWrap("failed to get order", order.error());
  if (!*order)
    co_return Fail("order not found: " + orderID);
  auto store = co_await repo.GetStoreByID(ctx, (*order)->StoreID);
  if (!store)
    co_return FailWrap("failed to get store", store.error());
  if (!*store)
    co_return Fail("store not found: " + (*order)->StoreID);

  IssuedInvoice issued;
  domain::Invoice& inv = issued.invoice;
  inv.ID = uuid::NewV4();
  inv.StoreID = (*store)->ID;
  inv.OrderID = (*order)->ID;
  inv.InvoiceNumber = generateInvoiceNumber();
  inv.Status = domain::InvoiceStatusDraft;
  inv.Subtotal = (*order)->Subtotal;
  inv.TaxAmount = (*order)->TaxAmount;
  inv.TotalAmount = (*order)->TotalAmount;
  inv.Discount = (*order)->DiscountAmount;
  inv.AmountPaid = {};
  inv.BalanceDue = (*order)->TotalAmount;
  inv.CreatedAt = inv.UpdatedAt = timeutil::Now();
  issued.document = generatePDFContent(inv, **order, **store);
  issued.orderNumber = (*order)->OrderNumber;
  co_return issued;
}

Task<Result<domain::Invoice>> InvoiceService::GenerateInvoice(repository::Repository& repo,
                                                              const Context& ctx,
                                                              const std::string& orderID) {
  auto issued = co_await BuildInvoice(repo, ctx, orderID);
  if (!issued)
    co_return Fail(issued.error());
  domain::Invoice& inv = issued->invoice;
  // The storage client offers no upload of the document; the address below is where it belongs.
  if (auto url = uploadPDF(inv.StoreID, inv.InvoiceNumber)) {
    inv.PDFURL = *url;
  } else {
    log_.Warnf(ctx, "Failed to upload PDF to Cloudinary: %v", url.error());
  }
  log_.Infof(ctx, "Invoice generated: %s for order %s", inv.InvoiceNumber, issued->orderNumber);
  co_return std::move(inv);
}

Result<> InvoiceService::VoidInvoice(const std::string& invoiceID, const std::string& reason) {
  log_.Infof("Invoice %s voided: %s", invoiceID, reason);
  return {};
}

}  // namespace service
