/*
 * Serves the invoice endpoints over HTTP and describes them for the API's documentation. A request
 * passes the wrappers chosen in Register, then a handler that takes the store from the signed-in
 * principal, calls one method of the invoice service and turns its result or error into an answer.
 * The rules on payment, recipients and mail limits are the service's; what is decided here is the
 * permission for each route, the status code and the headers. Attach builds the handler object and
 * registers its routes.
 */
#include "internal/invoices/routes.hpp"
#include "internal/orders/own_orders.hpp"

#include "internal/invoices/invoice_service.hpp"
#include "pkg/json/binder.hpp"
#include "pkg/json/writer.hpp"
#include "pkg/response/response.hpp"

namespace handler {
namespace {

// The store of the signed-in merchant; answers 400 and gives empty when the token has none.
std::string StoreOf(http::Ctx& c, const Principal& p) {
  std::string store_id = p.store_id;
  if (store_id.empty())
    response::WriteError(c, errors::Kind::kInvalidArgument, "Store ID required");
  return store_id;
}

// An absent to stays the empty string, which Send reads as the buyer's address. A new member has
// to be added to the BOOST_DESCRIBE_STRUCT list below as well, or reflection does not see it.
struct SendBody {
  std::string to;
  static constexpr record::Member kMembers[] = {{.name = "to", .rules = "max=254"}};
};
BOOST_DESCRIBE_STRUCT(SendBody, (), (to))

}  // namespace

Task<void> InvoicesHandler::ListInvoices(http::Ctx& c, const Principal& p) {
  const std::string store_id = StoreOf(c, p);
  // StoreOf has already written the 400 when it returns empty, so the handler ends without a
  // second answer.
  if (store_id.empty())
    co_return;
  auto filter = ports::InvoiceFilter::FromQuery(c.req.raw_query);
  if (!filter) {
    response::Fail(c, log_, "Invalid request", filter.error());
    co_return;
  }
  auto page = co_await invoice_service_->List(c.ctx, store_id, *filter);
  if (!page) {
    response::Fail(c, log_, "Failed to get invoices", page.error());
    co_return;
  }
  ports::PaginationParams paging;
  paging.page = filter->page;
  paging.page_size = filter->page_size;
  response::WriteSuccess(c, 200, PageJSON(page->items, page->total, paging));
}

Task<void> InvoicesHandler::GetInvoice(http::Ctx& c, const Principal& p) {
  const std::string store_id = StoreOf(c, p);
  if (store_id.empty())
    co_return;
  auto doc = co_await invoice_service_->Get(c.ctx, store_id, std::string(c.Param("id")));
  if (!doc) {
    response::Fail(c, log_, "Failed to get invoice", doc.error());
    co_return;
  }
  response::WriteSuccess(c, 200, record::ToJSON(*doc));
}

Task<void> InvoicesHandler::GetInvoicePdf(http::Ctx& c, const Principal& p) {
  const std::string store_id = StoreOf(c, p);
  if (store_id.empty())
    co_return;
  // The path parameter is copied into a string that lives until this whole await is finished, so
  // the service can take it by reference.
  auto pdf = co_await invoice_service_->Pdf(c.ctx, store_id, std::string(c.Param("id")));
  if (!pdf) {
    response::Fail(c, log_, "Failed to get invoice", pdf.error());
    co_return;
  }
  // The number is the service's own text (letters, digits and dashes): safe in the header.
  c.SetHeader("Content-Disposition", "inline; filename=\"" + pdf->first.number + ".pdf\"");
  // Keeps browsers and shared caches from storing the PDF, so a later read comes back through this
  // handler.
  c.SetHeader("Cache-Control", "private, no-store");
  c.Write(200, "application/pdf", std::move(pdf->second));
}

Task<void> InvoicesHandler::SendInvoice(http::Ctx& c, const Principal& p) {
  const std::string store_id = StoreOf(c, p);
  if (store_id.empty())
    co_return;
  SendBody body;
  // An empty body sends to the document's buyer.
  if (!c.req.body.empty()) {
    if (auto bound = json::BindJSON(c.req.body, body); !bound) {
      response::Fail(c, log_, "Invalid request", bound.error());
      co_return;
    }
  }
  // The route asks just for kInvoicesSend; naming another address is a second permission, passed
  // to the service as a flag so that a caller without it can still mail the buyer.
  const bool may_name_recipient = platform::Allows(p, Permission::kInvoicesRedirect);
  std::chrono::seconds retry_after{0};
  auto sent = co_await invoice_service_->Send(c.ctx, store_id, std::string(c.Param("id")), body.to,
                                              may_name_recipient, retry_after);
  if (!sent) {
    // Above zero when a mail limit refused the send, zero for other failures. The header has to be
    // set before Fail writes the answer; a wait of 340 gives "Retry-After: 340".
    if (retry_after.count() > 0)
      c.SetHeader("Retry-After", std::to_string(retry_after.count()));
    response::Fail(c, log_, "Failed to send invoice", sent.error());
    co_return;
  }
  json::Writer w;
  w.BeginObject().Key("message").String("Invoice queued for sending").Key("to").String(*sent);
  w.EndObject();
  response::WriteSuccess(c, 202, w.Take());
}

Task<void> InvoicesHandler::GetOrderInvoice(http::Ctx& c, const Principal& p) {
  const std::string store_id = StoreOf(c, p);
  if (store_id.empty())
    co_return;
  auto doc = co_await invoice_service_->GetOfOrder(c.ctx, store_id, std::string(c.Param("id")));
  if (!doc) {
    response::Fail(c, log_, "Failed to get invoice", doc.error());
    co_return;
  }
  response::WriteSuccess(c, 200, record::ToJSON(*doc));
}

Task<void> InvoicesHandler::IssueOrderInvoice(http::Ctx& c, const Principal& p) {
  const std::string store_id = StoreOf(c, p);
  if (store_id.empty())
    co_return;
  auto issued = co_await invoice_service_->IssueNow(c.ctx, store_id, std::string(c.Param("id")));
  if (!issued) {
    response::Fail(c, log_, "Failed to issue invoice", issued.error());
    co_return;
  }
  // 201 when IssueNow issued the invoice in this call, 200 when the order already had it, so a
  // repeat gives the same document with another status.
  response::WriteSuccess(c, issued->second ? 201 : 200, record::ToJSON(issued->first));
}

// named says what the path's id stands for, an invoice or an order; it has to match the route it
// is used on, as both kinds are read from the same parameter name.
platform::Handler InvoicesHandler::Own(Named named, platform::Handler h) {
  return OwnOrders(orders_, log_, named, "id", std::move(h));
}

// The name given with a route and the one given to Describe must stay the same, as it ties the
// description to the route. Paths added to invoices get the /invoices prefix; the two /orders
// routes are registered on signed_in itself.
void InvoicesHandler::Register(Routes& r) {
  const auto text = [] { return record::Typed("string"); };
  auto invoices = r.signed_in.Group("/invoices");
  invoices.GET("", "ListInvoices", Permission::kInvoicesList,
               Bind(*this, &InvoicesHandler::ListInvoices));
  r.doc.Describe(
      "ListInvoices",
      Operation("List the store's invoices and credit notes")
          .Tag("Invoices")
          .Query("page", record::Typed("integer"), "The page, from 1.")
          .Query("page_size", record::Typed("integer"), "Documents a page (1-100, default 20).")
          .Query("kind",
                 boost::json::object{{"type", "string"},
                                     {"enum", boost::json::array{"invoice", "credit_note"}}},
                 "Only documents of this kind.")
          .Query("order_id", record::Typed("string", "uuid"), "Only the documents of an order.")
          .Query("from", record::Typed("string", "date"), "From this day of the store's calendar.")
          .Query("to", record::Typed("string", "date"),
                 "To this day of the store's calendar, included.")
          .AnswerPage<domain::InvoiceDocument>("A page of documents, newest first.")
          .Refuses({400}));
  invoices.GET("/:id", "GetInvoice", Permission::kOrdersRead,
               Own(Named::kInvoice, Bind(*this, &InvoicesHandler::GetInvoice)));
  r.doc.Describe("GetInvoice", Operation("Read an invoice or credit note")
                                   .Tag("Invoices")
                                   .Answer<domain::InvoiceDocument>(200, "The document.")
                                   .Refuses({400, 404}));
  // Own is the outer wrapper, so ownership is settled before a render share is taken.
  invoices.GET("/:id/pdf", "GetInvoicePdf", Permission::kOrdersRead,
               Own(Named::kInvoice, r.shares->Wrap(middleware::Share::kRender,
                                                   Bind(*this, &InvoicesHandler::GetInvoicePdf))));
  r.doc.Describe("GetInvoicePdf",
                 Operation("Read a document as PDF")
                     .Tag("Invoices")
                     .AnswerRaw(200, "The document, A4.", "application/pdf",
                                boost::json::object{{"type", "string"},
                                                    {"contentMediaType", "application/pdf"}})
                     .AnswerHeader("Content-Disposition", "inline; filename=\"<number>.pdf\"")
                     .Refuses({400, 404}));
  // From the outside in: ownership, then the render share, then Idempotent around the handler. A
  // repeated request therefore passes the first two again before Idempotent sees it.
  invoices.POST(
      "/:id/send", "SendInvoice", Permission::kInvoicesSend,
      Own(Named::kInvoice, r.shares->Wrap(middleware::Share::kRender,
                                          Idempotent(Bind(*this, &InvoicesHandler::SendInvoice)))));
  // The 5 in this text repeats kInvoiceMailsPerRecipient, which it does not read; change both
  // together.
  r.doc.Describe("SendInvoice",
                 Operation("Mail a document with its PDF")
                     .Tag("Invoices")
                     .Text("To the buyer's address on the document, or to `to` (an ASCII "
                           "address). At most `[mail] invoice_sends_per_day` mails a store and "
                           "5 to one address in any 24 hours: past either, 429 with "
                           "Retry-After.")
                     .Body<SendBody>(true)
                     .AnswerData(202, "The message is in the outbox.",
                                 ObjectOf({{"message", text()}, {"to", text()}}))
                     .Idempotent()
                     .Refuses({400, 403, 404, 409, 503}));
  r.signed_in.GET("/orders/:id/invoice", "GetOrderInvoice", Permission::kOrdersRead,
                  Own(Named::kOrder, Bind(*this, &InvoicesHandler::GetOrderInvoice)));
  r.doc.Describe("GetOrderInvoice", Operation("Read an order's invoice")
                                        .Tag("Invoices")
                                        .Answer<domain::InvoiceDocument>(200, "The invoice.")
                                        .Refuses({400, 404}));
  // Guarded by the payment permission, not the read one, since it can create a document and link
  // it to the order.
  r.signed_in.POST(
      "/orders/:id/invoice", "IssueOrderInvoice", Permission::kOrdersPay,
      Own(Named::kOrder, Idempotent(Bind(*this, &InvoicesHandler::IssueOrderInvoice))));
  r.doc.Describe("IssueOrderInvoice",
                 Operation("Issue the invoice of a paid order that has none")
                     .Tag("Invoices")
                     .Answer<domain::InvoiceDocument>(201, "The invoice, issued now.")
                     .Answer<domain::InvoiceDocument>(200, "The invoice the order already had.")
                     .Idempotent()
                     .Refuses({400, 404}));
}

}  // namespace handler

namespace invoices {

// Register binds the routes to the handler object itself, so the app has to keep that object for
// as long as they are served.
void Attach(platform::App& app) {
  app.Keep<handler::InvoicesHandler>(app.parts).Register(app.routes);
}

}  // namespace invoices
