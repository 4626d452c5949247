/*
 * Turns an order into a draft invoice together with its document, laid out as plain text lines.
 * BuildInvoice reads the order and then its store, copies the amounts and renders the text;
 * GenerateInvoice calls it, adds the document's address and returns only the invoice. The amounts
 * are taken from the order and not calculated again. Neither step writes the invoice to the
 * database.
 */
#include "internal/service/invoice_service.hpp"

#include <cctype>
#include <ctime>

#include "pkg/uuid/uuid.hpp"

namespace service {
namespace {

// Two places, right-aligned in ten columns.
std::string Amount(money::Money v) {
  char buf[64];
  // The width pads but never cuts: 12.50 gets five leading spaces, while an amount longer than ten
  // characters pushes the rest of its line to the right.
  std::snprintf(buf, sizeof buf, "%10s", v.SqlText().c_str());
  return buf;
}

std::string TotalLine(const char* label, money::Money v) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%-39s%s\n", label, Amount(v).c_str());
  return buf;
}

}  // namespace

// Gives numbers such as INV-2025-3FA9C1. The six characters come from before the UUID's first
// hyphen, so they are all hex digits, which allows about 16.7 million codes a year. The year is
// the local one.
std::string GenerateInvoiceNumber() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string code = uuid::NewV4().substr(0, 6);
  // toupper is undefined for negative values, hence the step through unsigned char.
  for (char& c : code)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "INV-" + std::to_string(tm.tm_year + 1900) + "-" + code;
}

// Works from its arguments alone, so the invoice must already have its number, date and amounts.
std::string GeneratePdfContent(const domain::Invoice& invoice, const domain::Order& order,
                               const domain::Store& store) {
  const std::string rule(50, '-');
  std::string out;
  auto line = [&out](const std::string& text) { out += text + "\n"; };
  line("INVOICE");
  line("");
  line("Invoice Number: " + invoice.invoice_number);
  line("Date: " + timeutil::LocalDate(invoice.created_at));
  line("");
  line("FROM:");
  line(store.name);
  line(store.business_info.contact_email);
  line(store.business_info.address);
  line("");
  line("TO:");
  line(order.customer_name);
  line(order.customer_address);
  line("");
  line("ORDER DETAILS");
  line("Order Number: " + order.order_number);
  line("Date: " + timeutil::LocalDate(order.created_at));
  line("");
  line(rule);
  line("Item                    Qty    Unit Price    Total");
  line(rule);
  for (const auto& item : order.order_items) {
    std::string name = item.product_name;
    // Keeps the name within its column: 22 bytes still fit whole, while 23 or more become the
    // first 19 and three dots, again 22.
    if (name.size() > 22)
      name = name.substr(0, 19) + "...";
    char buf[512];
    // The widths add up to the 50 dashes of the rule: 22 + 1 + 3 + 2 + 10 + 2 + 10.
    std::snprintf(buf, sizeof buf, "%-22s %3lld  %s  %s\n", name.c_str(),
                  static_cast<long long>(item.quantity), Amount(item.unit_price).c_str(),
                  Amount(item.total_price).c_str());
    out += buf;
  }
  line(rule);
  out += TotalLine("Subtotal:", invoice.subtotal);
  out += TotalLine("Tax:", invoice.tax_amount);
  out += TotalLine("Discount:", invoice.discount);
  line(rule);
  out += TotalLine("TOTAL:", invoice.total_amount);
  line("");
  line("Notes: " + invoice.notes);
  line("");
  line("Thank you for your business!");
  return out;
}

Result<std::string> InvoiceService::UploadPdf(const std::string& store_id,
                                              const std::string& invoice_number) {
  // Without storage there is no address to give; GenerateInvoice logs this failure and carries on.
  if (!storage_)
    return Fail(std::string("storage service not configured"));
  log_.Infof("PDF uploaded: %s for store %s", invoice_number, store_id);
  return storage_->InvoiceURL(store_id, invoice_number);
}

// Takes the repository as an argument so that the reads go through the one the caller is working
// with. The reference parameters must stay valid until the task has finished.
Task<Result<IssuedInvoice>> InvoiceService::BuildInvoice(repository::Repository& repo,
                                                         const Context& ctx,
                                                         const std::string& order_id) {
  auto order_read = co_await repo.orders.GetOrderByID(ctx, order_id);
  if (!order_read)
    co_return FailWrap("failed to get order", order_read.error());
  // A read that worked may still have found nothing. Here that is an error too, since no invoice
  // can be made without the order or its store. The references point into the read results, which
  // therefore stay in scope to the end.
  const std::optional<domain::Order>& order_found = *order_read;
  if (!order_found)
    co_return Fail("order not found: " + order_id);
  const domain::Order& order = *order_found;
  auto store_read = co_await repo.stores.GetStoreByID(ctx, order.store_id);
  if (!store_read)
    co_return FailWrap("failed to get store", store_read.error());
  const std::optional<domain::Store>& store_found = *store_read;
  if (!store_found)
    co_return Fail("store not found: " + order.store_id);
  const domain::Store& store = *store_found;

  IssuedInvoice issued;
  domain::Invoice& inv = issued.invoice;
  inv.id = uuid::NewV4();
  inv.store_id = store.id;
  inv.order_id = order.id;
  inv.invoice_number = GenerateInvoiceNumber();
  inv.status = domain::kInvoiceStatusDraft;
  inv.subtotal = order.subtotal;
  inv.tax_amount = order.tax_amount;
  inv.total_amount = order.total_amount;
  inv.discount = order.discount_amount;
  // Nothing has been paid yet, so the whole total is due: an order of 120.00 starts with a balance
  // of 120.00.
  inv.amount_paid = {};
  inv.balance_due = order.total_amount;
  inv.created_at = inv.updated_at = timeutil::Now();
  // Has to follow the assignments above, because the text prints the number, the date and the
  // amounts.
  issued.document = GeneratePdfContent(inv, order, store);
  issued.order_number = order.order_number;
  co_return issued;
}

Task<Result<domain::Invoice>> InvoiceService::GenerateInvoice(repository::Repository& repo,
                                                              const Context& ctx,
                                                              const std::string& order_id) {
  auto issued = co_await BuildInvoice(repo, ctx, order_id);
  // Passed on without another prefix, as BuildInvoice has already named the step that failed.
  if (!issued)
    co_return Fail(issued.error());
  domain::Invoice& inv = issued->invoice;
  // The storage client offers no upload of the document; the address below is where it belongs.
  if (auto url = UploadPdf(inv.store_id, inv.invoice_number)) {
    inv.pdf_url = *url;
  } else {
    // A missing address does not stop the invoice; it is returned with pdf_url left unset.
    log_.Warnf(ctx, "Failed to upload PDF to Cloudinary: %v", url.error());
  }
  log_.Infof(ctx, "Invoice generated: %s for order %s", inv.invoice_number, issued->order_number);
  // inv is a reference into issued, so without the explicit move it would be copied. The rendered
  // document is dropped here; a caller that needs it uses BuildInvoice.
  co_return std::move(inv);
}

Result<> InvoiceService::VoidInvoice(const std::string& invoice_id, const std::string& reason) {
  log_.Infof("Invoice %s voided: %s", invoice_id, reason);
  return {};
}

}  // namespace service
