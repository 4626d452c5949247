/*
 * Serves a store's products, their images, CSV import and stock over HTTP, as a thin layer over
 * two services. Attach builds one handler for the app to keep, and Register ties its methods to
 * paths, permissions, wrappers and entries of the API document. A handler takes the store from the
 * Principal, not from the path or body, refuses bad input itself, then awaits a service and writes
 * its answer or failure. For conditional changes, CurrentProduct first reads and locks the
 * product, so the handler that follows works on the row that was compared. The handlers change no
 * member, so requests share just the service pointers and the image limit.
 */
#include "internal/catalogue/routes.hpp"
#include "internal/platform/csv_export.hpp"

#include <algorithm>

#include "internal/platform/errors.hpp"
#include "pkg/http/multipart.hpp"
#include "pkg/http/query.hpp"
#include "pkg/json/binder.hpp"
#include "pkg/response/response.hpp"

namespace handler {
namespace {

// A catalogue file's size; its form (or a body a little over it) still gets the answer that
// says so ("File too large") rather than a bare 413.
constexpr uint64_t kMaxImportBytes = 10 << 20;

// Judges an image by its leading bytes, not by its file name or declared content type.
bool IsSupportedImage(std::string_view b) {
  // substr cuts its count to what is there, so a view shorter than the magic compares unequal
  // instead of failing.
  auto starts = [&](std::string_view magic) { return b.substr(0, magic.size()) == magic; };
  // RIFF also holds other formats, so bytes 8 to 11 must read WEBP too. The size test has to come
  // first: substr throws when its start lies past the end, as 8 does for a 4-byte "RIFF".
  return starts("\xFF\xD8\xFF") || starts("\x89PNG\r\n\x1a\n") || starts("GIF87a") ||
         starts("GIF89a") || (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP");
}

}  // namespace

// Never refuses: values out of range are replaced. For example, page=-2&page_size=0 gives page 1
// with 20 rows, before the cap.
ports::PaginationParams PagingFromQuery(std::string_view raw_query) {
  auto bound = ports::PaginationParams::FromQuery(raw_query);
  // A query that does not bind is dropped as a whole and the default parameters are used, so
  // callers have no error to handle.
  ports::PaginationParams p = bound ? *bound : ports::PaginationParams{};
  if (p.page <= 0)
    p.page = 1;
  if (p.page_size <= 0)
    p.page_size = 20;
  // A page is bounded whatever a client asks for; the answer's page_size says what it got.
  p.page_size = std::min<int64_t>(p.page_size, kMaxPageSize);
  return p;
}

// The flag picks the service and the failure text, and decides whether CSV is on offer. Both lists
// share the paging and the form of the JSON answer, so a change here shows in both.
Task<void> CatalogueHandler::ProductPage(http::Ctx& c, const Principal& p, bool inventory) {
  const std::string store_id = p.store_id;
  if (store_id.empty()) {
    response::WriteError(c, errors::Kind::kInvalidArgument, "Store ID required");
    co_return;
  }
  const auto params = PagingFromQuery(c.req.raw_query);
  // The inventory list has no CSV form: a client that asks for one there gets the JSON page.
  if (!inventory && WantsCsv(c)) {
    // Built apart from the co_await: g++ 12 mishandles a lambda temporary inside one.
    CsvExport<domain::Product>::Fetch fetch = [products = product_service_, store_id, params](
                                                  const context::Context& ctx,
                                                  const domain::Product* after, int64_t limit) {
      // The service is given references to the lambda's own copies of store_id and params, so
      // fetch has to outlive the task it returns. The captured shared_ptr keeps the service alive
      // as long.
      return products->ExportProducts(ctx, store_id, params, after, limit);
    };
    co_await WriteCsvExport<domain::Product>(c, log_, *zones_, store_id, "products.csv",
                                             "Failed to list products", std::move(fetch));
    co_return;
  }
  // Declared ahead of the branches since both services answer the same type, which leaves one
  // failure path and one success path below.
  Result<ports::Page<domain::Product>> page;
  if (inventory) {
    page = co_await inventory_service_->GetInventory(c.ctx, store_id, params);
  } else {
    page = co_await product_service_->ListProducts(c.ctx, store_id, params);
  }
  if (!page) {
    response::Fail(c, log_, inventory ? "Failed to get inventory" : "Failed to list products",
                   page.error());
    co_return;
  }
  // These are the adjusted params, not the raw query, so the client sees the page and page_size
  // that were really used.
  response::WriteSuccess(c, 200, PageJSON(page->items, page->total, params));
}

// Not a coroutine itself: it passes on ProductPage's task, which keeps the references c and p, so
// both must live until that task is done.
Task<void> CatalogueHandler::ListProducts(http::Ctx& c, const Principal& p) {
  return ProductPage(c, p, false);
}

Task<void> CatalogueHandler::GetInventory(http::Ctx& c, const Principal& p) {
  return ProductPage(c, p, true);
}

Task<void> CatalogueHandler::CreateProduct(http::Ctx& c, const Principal& p) {
  const std::string store_id = p.store_id;
  if (store_id.empty()) {
    response::WriteError(c, errors::Kind::kInvalidArgument, "Store ID required");
    co_return;
  }
  ports::CreateProductRequest req;
  if (auto bound = json::BindJSON(c.req.body, req); !bound) {
    response::Fail(c, log_, "Invalid request body", bound.error());
    co_return;
  }
  auto product = co_await product_service_->CreateProduct(c.ctx, store_id, req);
  if (!product) {
    response::Fail(c, log_, "Failed to create product", product.error());
    co_return;
  }
  response::WriteSuccess(c, 201, domain::ToJSON(*product));
}

// The tag is written over domain::ToJSON of the product, the same rendering CurrentProduct gives
// to IfMatch. Change the two together, or a tag from this GET stops matching an unchanged product.
Task<void> CatalogueHandler::GetProduct(http::Ctx& c, const Principal& p) {
  const std::string store_id = p.store_id;
  const std::string id(c.Param("id"));
  auto product = co_await product_service_->GetProduct(c.ctx, store_id, id);
  if (!product) {
    response::Fail(c, log_, "Failed to get product", product.error());
    co_return;
  }
  WriteTagged(c, domain::ToJSON(*product));
}

// Makes the reader that IfMatch uses to learn a product's present state. It reads for update, so
// no other transaction can change the row between the comparison and the handler's own write. The
// closure keeps this and a view of param, not a copy: the handler must outlive the routes, and
// param must be text that lasts, such as the literals Register passes.
Area::Current CatalogueHandler::CurrentProduct(std::string_view param) {
  return [this, param](http::Ctx& c, const Principal& p) -> Task<Result<std::string>> {
    auto product = co_await product_service_->GetProductForUpdate(c.ctx, p.store_id,
                                                                  std::string(c.Param(param)));
    if (!product)
      co_return Fail(product.error());
    co_return domain::ToJSON(*product);
  };
}

// The body is bound before the service is called, so a malformed one is refused without an update
// being tried.
Task<void> CatalogueHandler::UpdateProduct(http::Ctx& c, const Principal& p) {
  ports::UpdateProductRequest req;
  if (auto bound = json::BindJSON(c.req.body, req); !bound) {
    response::Fail(c, log_, "Invalid request body", bound.error());
    co_return;
  }
  const std::string store_id = p.store_id;
  const std::string id(c.Param("id"));
  auto product = co_await product_service_->UpdateProduct(c.ctx, store_id, id, req);
  if (!product) {
    response::Fail(c, log_, "Failed to update product", product.error());
    co_return;
  }
  WriteChanged(c, domain::ToJSON(*product), "Product updated successfully");
}

Task<void> CatalogueHandler::DeleteProduct(http::Ctx& c, const Principal& p) {
  const std::string store_id = p.store_id;
  const std::string id(c.Param("id"));
  auto done = co_await product_service_->DeleteProduct(c.ctx, store_id, id);
  if (!done) {
    response::Fail(c, log_, "Failed to delete product", done.error());
    co_return;
  }
  response::WriteSuccess(c, 200, MessageJSON("Product deleted successfully"));
}

// Reads no paging parameters: the whole list is answered at once.
Task<void> CatalogueHandler::GetLowStockProducts(http::Ctx& c, const Principal& p) {
  const std::string store_id = p.store_id;
  auto list = co_await product_service_->GetLowStockProducts(c.ctx, store_id);
  if (!list) {
    response::Fail(c, log_, "Failed to get low stock products", list.error());
    co_return;
  }
  response::WriteSuccess(c, 200, ListJSON(*list));
}

// The checks run from cheap to specific, each with its own text: the part is there, it fits the
// limit, it has bytes, and its bytes are of a known type. Nothing reaches the service until all
// four pass.
Task<void> CatalogueHandler::UploadProductImage(http::Ctx& c, const Principal& p) {
  auto file = http::FindFormFile(c.req, "image");
  if (!file) {
    response::WriteError(c, errors::Kind::kInvalidArgument, "Image required", file.error().Text());
    co_return;
  }
  // A limit of 0 or less turns this check off; the route's body limit, set in Register, then
  // bounds the upload alone. An image of exactly the limit passes.
  if (max_image_bytes_ > 0 && static_cast<int64_t>(file->data.size()) > max_image_bytes_) {
    response::WriteError(c, errors::Kind::kInvalidArgument, "Image too large",
                         "image exceeds " + std::to_string(max_image_bytes_) + " bytes");
    co_return;
  }
  // Without this, an empty file would be refused below as an unsupported type, which would mislead
  // the client.
  if (file->data.empty()) {
    response::WriteError(c, errors::Kind::kInvalidArgument, "Failed to read image", "EOF");
    co_return;
  }
  if (!IsSupportedImage(file->data)) {
    response::WriteError(c, errors::Kind::kInvalidArgument, "Invalid image",
                         "unsupported image type");
    co_return;
  }
  const std::string bytes(file->data);
  const std::string store_id = p.store_id;
  const std::string id(c.Param("id"));
  auto path =
      co_await product_service_->UploadProductImage(c.ctx, store_id, id, bytes, file->content_type);
  if (!path) {
    response::Fail(c, log_, "Failed to upload image", path.error());
    co_return;
  }
  json::Writer w;
  w.BeginObject().Key("image_url").String(*path).EndObject();
  response::WriteSuccess(c, 200, w.Take());
}

Task<void> CatalogueHandler::UpdateStock(http::Ctx& c, const Principal& p) {
  ports::UpdateStockRequest body;
  if (auto bound = json::BindJSON(c.req.body, body); !bound) {
    response::Fail(c, log_, "Quantity required", bound.error());
    co_return;
  }
  // Catches a body with neither member; one that holds both passes here and goes on to the
  // service.
  if (!body.quantity && !body.adjustment) {
    response::WriteError(
        c, errors::Kind::kInvalidArgument, "Quantity required",
        "Key: 'Quantity' Error:Field validation for 'Quantity' failed on the 'required' tag");
    co_return;
  }
  const std::string store_id = p.store_id;
  // This route names its parameter productId, not id; the name must match the pattern and the
  // CurrentProduct call in Register.
  const std::string product_id(c.Param("productId"));
  auto product = co_await inventory_service_->UpdateStock(c.ctx, store_id, product_id, body);
  if (!product) {
    response::Fail(c, log_, "Failed to update stock", product.error());
    co_return;
  }
  WriteChanged(c, domain::ToJSON(*product), "Stock updated successfully");
}

// The file of a catalogue import: the body itself (text/csv), or the form's part named "file".
Task<void> CatalogueHandler::ImportProducts(http::Ctx& c, const Principal& p) {
  const std::string store_id = p.store_id;
  if (store_id.empty()) {
    response::WriteError(c, errors::Kind::kInvalidArgument, "Store ID required");
    co_return;
  }
  // Each row of flags points at a member of options, so options must stay in place until the loop
  // has filled it.
  ports::ImportOptions options;
  struct Flag {
    const char *name, *off, *on;
    bool* to;
  } flags[] = {{"dry_run", "false", "true", &options.dry_run},
               {"atomic", "false", "true", &options.atomic},
               {"stock", "keep", "set", &options.set_stock}};
  // An absent flag counts as its off word, and a word that is neither is refused, not read as off.
  // So stock=set turns set_stock on, no stock leaves it off, and stock=true answers "stock must be
  // keep or set".
  for (const Flag& f : flags) {
    const std::string value = http::QueryValue(c.req.raw_query, f.name).value_or(f.off);
    if (value != f.on && value != f.off) {
      response::WriteError(c, errors::Kind::kInvalidArgument, "Invalid query parameters",
                           std::string(f.name) + " must be " + f.off + " or " + f.on);
      co_return;
    }
    *f.to = value == f.on;
  }
  std::string text;
  const std::string type(c.Header("Content-Type").value_or(""));
  // Compared as a prefix because a boundary parameter follows the type. Any other type, or no
  // header at all, means the body itself is the CSV text.
  if (type.starts_with("multipart/form-data")) {
    auto file = http::FindFormFile(c.req, "file");
    if (!file) {
      response::WriteError(c, errors::Kind::kInvalidArgument, "File required", file.error().Text());
      co_return;
    }
    text = file->data;
  } else {
    // Moved to spare a copy of a file that may be megabytes long; c.req.body must not be read
    // after this.
    text = std::move(c.req.body);
  }
  // The limit is 10485760 bytes, and a file of just that size passes. For a form, the part's own
  // data is counted, not the form around it.
  if (text.size() > kMaxImportBytes) {
    response::WriteError(c, errors::Kind::kInvalidArgument, "File too large",
                         "the file exceeds " + std::to_string(kMaxImportBytes) + " bytes");
    co_return;
  }
  auto report =
      co_await product_service_->ImportProducts(c.ctx, store_id, std::move(text), options);
  if (!report) {
    response::Fail(c, log_, "Failed to import products", report.error());
    co_return;
  }
  // Any report is a 200, whatever it says of single rows, so a client has to read it to learn what
  // was refused.
  response::WriteSuccess(c, 200, record::ToJSON(*report));
}

// Each route is followed by its description, and the two are joined by the operation name, so
// rename both together. Wrappers run from the outside in.
void CatalogueHandler::Register(Routes& r) {
  auto products = r.signed_in.Group("/products");
  products.GET("", "ListProducts", Permission::kCatalogueRead,
               ListHandler(*r.shares, Bind(*this, &CatalogueHandler::ListProducts)));
  r.doc.Describe("ListProducts", Operation("List the store's products")
                                     .Tag("Catalogue")
                                     .Paged()
                                     .AnswerPage<domain::Product>("A page of products.")
                                     .Csv("products.csv")
                                     .Refuses({400}));
  // Without Idempotent, a client that resends this POST after a lost answer would run
  // CreateProduct a second time.
  products.POST("", "CreateProduct", Permission::kCatalogueWrite,
                Idempotent(Bind(*this, &CatalogueHandler::CreateProduct)));
  r.doc.Describe("CreateProduct",
                 Operation("Add a product")
                     .Tag("Catalogue")
                     .Text("Its stock_quantity is the first movement of its stock ledger.")
                     .Body<ports::CreateProductRequest>()
                     .Answer<domain::Product>(201, "The product.")
                     .Idempotent());
  products.GET("/:id", "GetProduct", Permission::kCatalogueRead,
               Bind(*this, &CatalogueHandler::GetProduct));
  r.doc.Describe("GetProduct", Operation("Read a product")
                                   .Tag("Catalogue")
                                   .Answer<domain::Product>(200, "The product.")
                                   .Tagged()
                                   .Refuses({400, 404}));
  // The text given to CurrentProduct must be the parameter's name in the path, here id.
  products.PUT("/:id", "UpdateProduct", Permission::kCatalogueWrite,
               IfMatch(CurrentProduct("id"), Bind(*this, &CatalogueHandler::UpdateProduct)));
  r.doc.Describe("UpdateProduct",
                 Operation("Change a product")
                     .Tag("Catalogue")
                     .Text("An absent or null member keeps its stored value; a new "
                           "stock_quantity is a `count` movement of the ledger.")
                     .Body<ports::UpdateProductRequest>()
                     .AnswerChanged<domain::Product>("The product as changed.")
                     .Conditional()
                     .Refuses({404, 409}));
  products.DELETE("/:id", "DeleteProduct", Permission::kCatalogueWrite,
                  IfMatch(CurrentProduct("id"), Bind(*this, &CatalogueHandler::DeleteProduct)));
  r.doc.Describe("DeleteProduct", Operation("Remove a product")
                                      .Tag("Catalogue")
                                      .AnswerMessage(200, "The product is removed.")
                                      .Conditional()
                                      .Refuses({400, 404}));
  // This path also fits GET /:id above, so the route depends on the router preferring a fixed
  // segment to a parameter.
  products.GET("/low-stock", "GetLowStockProducts", Permission::kCatalogueRead,
               Bind(*this, &CatalogueHandler::GetLowStockProducts));
  r.doc.Describe("GetLowStockProducts",
                 Operation("List the products out of stock")
                     .Tag("Catalogue")
                     .Answer<std::vector<domain::Product>>(200, "Products with stock 0 or less.")
                     .Refuses({400}));
  // Room for the form around the image, so an image just over its limit still gets the answer
  // that says so ("Image too large") rather than a bare 413.
  constexpr int64_t kFormMargin = 1 << 20;
  // With no configured limit the body still needs a bound: 16777216 bytes plus the margin of
  // 1048576 makes 17825792. A configured limit of 5242880 gives 6291456.
  constexpr int64_t kUnboundedImage = 16 << 20;
  const int64_t image_bytes = max_image_bytes_ > 0 ? max_image_bytes_ : kUnboundedImage;
  products.WithBodyLimit(static_cast<uint64_t>(image_bytes + kFormMargin))
      .POST("/:id/image", "UploadProductImage", Permission::kCatalogueWrite,
            Bind(*this, &CatalogueHandler::UploadProductImage));
  r.doc.Describe(
      "UploadProductImage",
      Operation("Add an image to a product")
          .Tag("Catalogue")
          .RawBody("multipart/form-data",
                   ObjectOf({{"image", boost::json::object{{"type", "string"},
                                                           {"contentMediaType", "image/*"}}}}))
          .AnswerData(200, "Where the image is served.",
                      ObjectOf({{"image_url", record::Typed("string")}}))
          .Refuses({400, 404}));
  // The body may reach 11534336 bytes, the file limit plus the margin, which leaves it to
  // ImportProducts to refuse a file slightly too large. The import share is the outer wrapper, so
  // it also covers the work of Idempotent.
  products.WithBodyLimit(kMaxImportBytes + kFormMargin)
      .POST("/import", "ImportProducts", Permission::kImports,
            r.shares->Wrap(middleware::Share::kImport,
                           Idempotent(Bind(*this, &CatalogueHandler::ImportProducts))));
  // Builds the schema afresh for dry_run and atomic. Its words must stay those of the flags table
  // in ImportProducts, as must keep and set for stock.
  const auto flag = [] {
    return boost::json::object{{"type", "string"}, {"enum", boost::json::array{"true", "false"}}};
  };
  // The 10 MB in this text is written by hand: change it along with kMaxImportBytes.
  r.doc.Describe(
      "ImportProducts",
      Operation("Create and update products from a CSV file")
          .Tag("Catalogue")
          .Text("The file has the product export's header, up to 10 MB and 20,000 rows. A row "
                "whose id names a product of the store updates it, else a row whose SKU names "
                "one; any other row creates a product, so an export read back changes nothing. "
                "Every cell is checked with the product's own rules, and refused rows are listed "
                "with their row, column and reason.")
          .RawBody("text/csv", record::Typed("string"))
          .RawBody("multipart/form-data", ObjectOf({{"file", record::Typed("string")}}))
          .Query("dry_run", flag(), "true: write nothing, tell what would be done.")
          .Query("atomic", flag(), "true: write nothing unless every row is valid.")
          .Query(
              "stock",
              boost::json::object{{"type", "string"}, {"enum", boost::json::array{"keep", "set"}}},
              "set: an existing product's stock takes the file's stock_quantity (a `count` "
              "movement); keep (default) leaves it alone.")
          .Answer<ports::ImportReport>(200, "What was done, or would be done.")
          .Refuses({400})
          .Idempotent());
  // Registered on signed_in because its path lies outside the /products group.
  r.signed_in.GET("/inventory", "GetInventory", Permission::kCatalogueRead,
                  r.shares->Wrap(ListShare, Bind(*this, &CatalogueHandler::GetInventory)));
  r.doc.Describe("GetInventory", Operation("List the store's stock")
                                     .Tag("Inventory")
                                     .Paged()
                                     .AnswerPage<domain::Product>("A page of products.")
                                     .Refuses({400}));
  // Idempotent is outside IfMatch on purpose: a resent request carries the tag of the product
  // before its first run, which would no longer match once the stock had moved. Without
  // Idempotent, an adjustment of 5 sent twice with no tag could add 10.
  r.signed_in.PATCH("/inventory/:productId", "UpdateStock", Permission::kStockWrite,
                    Idempotent(IfMatch(CurrentProduct("productId"),
                                       Bind(*this, &CatalogueHandler::UpdateStock))));
  r.doc.Describe("UpdateStock",
                 Operation("Set or adjust a product's stock")
                     .Tag("Inventory")
                     .Text("Exactly one of quantity (the new level) and adjustment (a signed "
                           "change, not 0); each change is a movement of the stock ledger.")
                     .Body<ports::UpdateStockRequest>()
                     .AnswerChanged<domain::Product>("The product with its new stock.")
                     .Conditional()
                     .Idempotent()
                     .Refuses({404, 409}));
}

}  // namespace handler

namespace catalogue {

// The routes are bound to this handler object, so the app keeps it rather than letting it end with
// this call.
void Attach(platform::App& app) {
  app.Keep<handler::CatalogueHandler>(app.parts).Register(app.routes);
}

}  // namespace catalogue
