#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "internal/catalogue/product_service.hpp"
#include "pkg/cpu/pool.hpp"
#include "pkg/csv/csv.hpp"
#include "pkg/json/binder.hpp"
#include "pkg/uuid/uuid.hpp"

// A catalogue import: the product export's CSV read back. Each row is checked cell by cell with
// the product's own request rules, so a refused row names its column. A row whose id names a
// product of the store updates it, else a row whose SKU names one, and the others create
// products, all in one transaction: an export read back finds each of its products again, with
// or without a SKU, and whatever SKUs they share.
namespace service {
namespace {

// Refusals by row, a row's own in the order they were found. (A sort on the row and the
// position found, as libstdc++ 12's stable sort draws a deprecation from newer compilers.)
void InRowOrder(std::vector<ports::ImportRefusal>& refused) {
  std::vector<std::pair<size_t, ports::ImportRefusal>> found;
  found.reserve(refused.size());
  for (size_t i = 0; i < refused.size(); ++i)
    found.emplace_back(i, std::move(refused[i]));
  std::ranges::sort(found, [](const auto& a, const auto& b) {
    return std::tie(a.second.row, a.first) < std::tie(b.second.row, b.first);
  });
  for (size_t i = 0; i < found.size(); ++i)
    refused[i] = std::move(found[i].second);
}

constexpr size_t kMaxImportRows = 20000;

using Row = std::vector<std::string>;

// A column of the file that maps onto a member of the update request, with the JSON kind its
// text is read as.
struct ImportColumn {
  size_t index = 0;
  std::string name;
  enum Kind : uint8_t { kText, kNumber, kBool } kind = kText;
};

// The importable columns of the header: the members of UpdateProductRequest but is_active. The
// id column names the product a row is (read apart); the other columns of the export the import
// does not take (slug, times...) are passed over.
Result<std::vector<ImportColumn>> ImportColumns(const Row& header) {
  std::vector<ImportColumn> columns;
  std::set<std::string> seen;
  for (size_t i = 0; i < header.size(); ++i) {
    if (!seen.insert(header[i]).second)
      return Fail(errors::InvalidArgument("column " + header[i] + " appears twice"));
    record::ForEachMember<ports::UpdateProductRequest>([&](auto d) {
      using D = decltype(d);
      using V = typename record::MemberType<ports::UpdateProductRequest, D>::value_type;
      if (header[i] != D::name || std::string_view(D::name) == "is_active")
        return;
      ImportColumn column{i, D::name};
      if constexpr (std::is_same_v<V, bool>)
        column.kind = ImportColumn::kBool;
      else if constexpr (!std::is_same_v<V, std::string>)
        column.kind = ImportColumn::kNumber;
      columns.push_back(std::move(column));
    });
  }
  const auto has = [&](std::string_view name) {
    return std::ranges::any_of(columns, [&](const ImportColumn& c) { return c.name == name; });
  };
  if (!has("name") && !has("sku"))
    return Fail(errors::InvalidArgument("the header names neither name nor sku"));
  return columns;
}

// A cell as the JSON value its column takes; none for an empty number or flag (left as stored,
// or the default on creation), or the reason it cannot be one.
Result<std::optional<boost::json::value>> CellValue(const ImportColumn& column,
                                                    const std::string& cell) {
  if (column.kind == ImportColumn::kText)
    return std::optional<boost::json::value>(boost::json::string(csv::ImportText(cell)));
  if (cell.empty())
    return std::optional<boost::json::value>{};
  if (column.kind == ImportColumn::kBool) {
    if (cell != "true" && cell != "false")
      return Fail("must be true or false");
    return std::optional<boost::json::value>(cell == "true");
  }
  boost::system::error_code ec;
  boost::json::value number = boost::json::parse(cell, ec);
  if (ec || !number.is_number() || (number.is_double() && !std::isfinite(number.get_double())))
    return Fail("must be a number");
  // The text itself, so an amount keeps every digit it was written with.
  return std::optional<boost::json::value>(std::move(number));
}

// A bound as it is written: 255, 0.5, 9999999999.99.
std::string Bound(double n) {
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", n);
  return text;
}

// What a rule asks of a cell, in words.
std::string RuleInWords(const json::Rule& rule, bool text) {
  using Tag = json::Rule::Tag;
  switch (rule.tag) {
    case Tag::kRequired:
      return "is required";
    case Tag::kEmail:
      return "must be an e-mail address";
    case Tag::kIso4217:
      return "must be a currency code";
    case Tag::kOneLine:
      return "must be one line, without tabs or other control characters";
    case Tag::kMin:
      return text ? "must have at least " + Bound(rule.n) + " characters"
                  : "must be at least " + Bound(rule.n);
    case Tag::kMax:
      return text ? "must have at most " + Bound(rule.n) + " characters"
                  : "must be at most " + Bound(rule.n);
    case Tag::kLen:
      return text ? "must have " + Bound(rule.n) + " characters" : "must be " + Bound(rule.n);
    case Tag::kGt:
      return "must be more than " + Bound(rule.n);
  }
  return "is not accepted";
}

// What a cell of a member of type V must be, when it cannot be read as one.
template <class V>
std::string KindInWords() {
  if constexpr (std::is_same_v<V, int64_t>)
    return "must be a whole number";
  else if constexpr (std::is_same_v<V, money::Money>)
    return "must be an amount with at most two decimals";
  else if constexpr (std::is_same_v<V, bool>)
    return "must be true or false";
  else if constexpr (std::is_same_v<V, std::string>)
    return "must not contain a NUL character";
  else
    return "must be a number";
}

// Why a cell cannot be its column's member, in words a merchant reads (never the binder's
// texts, which name types and offsets); none when it can.
std::optional<std::string> CellRefusal(const std::string& column, const boost::json::value& cell) {
  using Request = ports::UpdateProductRequest;
  std::optional<std::string> out;
  Request probe;
  record::ForEachMember<Request>([&](auto d) {
    using D = decltype(d);
    if (column != D::name)
      return;
    using M = record::MemberType<Request, D>;
    using V = typename M::value_type;
    constexpr unsigned kFlags = record::OptionsOf<Request>(D::name).flags;
    auto& member = probe.*D::pointer;
    if (!json::detail::Assign<M, kFlags>(cell, member, column)) {
      out = KindInWords<V>();
      return;
    }
    const json::MemberRules& rules = json::detail::RulesOf<Request, D>();
    const auto tag = json::CheckRules(json::detail::View<M, kFlags>(member), rules.rules);
    if (!tag)
      return;
    for (const json::Rule& rule : rules.rules) {
      if (rule.Name() == *tag) {
        out = RuleInWords(rule, std::is_same_v<V, std::string>);
        return;
      }
    }
    out = "is not accepted";
  });
  return out;
}

// One data row checked: the update it asks for, or the cells at fault.
struct CheckedRow {
  ports::UpdateProductRequest req;
  std::vector<ports::ImportRefusal> refused;
};

CheckedRow CheckRow(const std::vector<ImportColumn>& columns, const Row& row, int64_t number,
                    size_t width) {
  CheckedRow out;
  if (row.size() != width) {
    out.refused.push_back(
        {number, "",
         "has " + std::to_string(row.size()) + " fields, the header " + std::to_string(width)});
    return out;
  }
  boost::json::object all;
  for (const ImportColumn& column : columns) {
    auto value = CellValue(column, row[column.index]);
    if (!value) {
      out.refused.push_back({number, column.name, value.error().Text()});
      continue;
    }
    std::optional<boost::json::value> cell = std::move(*value);
    if (!cell)
      continue;
    // Each cell alone against the request's rules, so a failure names its column.
    if (auto refusal = CellRefusal(column.name, *cell)) {
      out.refused.push_back({number, column.name, std::move(*refusal)});
      continue;
    }
    all[column.name] = std::move(*cell);
  }
  if (out.refused.empty()) {
    if (auto bound = json::BindJSON(boost::json::serialize(all), out.req); !bound)
      out.refused.push_back({number, "", "the row cannot be read"});
  }
  return out;
}

// Whether applying req would change anything of the stored product.
bool Changes(const domain::Product& stored, const ports::UpdateProductRequest& req) {
  domain::Product after = stored;
  ApplyUpdate(after, req);
  const bool stock = req.stock_quantity && *req.stock_quantity != stored.stock_quantity;
  return stock || record::ToJSON(after) != record::ToJSON(stored);
}

// What an update takes of a row: all of it, but its stock only when the import sets stock.
ports::UpdateProductRequest KeptStock(ports::UpdateProductRequest req,
                                      const ports::ImportOptions& options) {
  if (!options.set_stock)
    req.stock_quantity = std::nullopt;
  return req;
}

// The planned work: which rows create, which update which product.
struct Plan {
  std::vector<std::pair<int64_t, ports::UpdateProductRequest>> creates;
  std::vector<std::pair<domain::Product, ports::UpdateProductRequest>> updates;
};

// A valid row: its number, the product id it names (a UUID in lower case; empty when its id
// cell holds none), and the change it asks for.
struct ValidRow {
  int64_t number = 0;
  std::string id;
  ports::UpdateProductRequest req;
};

// The file read and every row checked, before the database is asked anything: the report so far,
// the valid rows, and the ids and SKUs they name.
struct CheckedFile {
  ports::ImportReport report;
  std::vector<ValidRow> valid;
  std::vector<std::string> ids, skus;
};

// The product id a row's id cell names: a UUID in the database's spelling; empty for an absent
// or empty cell, or a text that is no UUID (an id of the merchant's own numbering names no
// product, and the row goes by its SKU).
std::string RowID(const Row& row, std::optional<size_t> column) {
  if (!column || *column >= row.size() || !json::IsUUIDText(row[*column]))
    return "";
  return uuid::Canonical(row[*column]);
}

Result<CheckedFile> CheckFile(const std::string& csv_text, const ports::ImportOptions& options) {
  auto parsed = csv::Parse(csv_text, kMaxImportRows + 1);  // the header is a record too
  if (!parsed && errors::Is(parsed.error(), csv::kErrTooManyRecords))
    return Fail(errors::InvalidArgument("more than " + std::to_string(kMaxImportRows) + " rows"));
  if (!parsed)
    return Fail(parsed.error());
  const csv::Rows& rows = *parsed;
  if (rows.empty())
    return Fail(errors::InvalidArgument("the file has no header"));
  auto columns = ImportColumns(rows[0]);
  if (!columns)
    return Fail(columns.error());

  std::optional<size_t> id_column;
  if (const auto at = std::ranges::find(rows[0], "id"); at != rows[0].end())
    id_column = static_cast<size_t>(at - rows[0].begin());

  CheckedFile out;
  ports::ImportReport& report = out.report;
  report.dry_run = options.dry_run;
  report.atomic = options.atomic;
  report.rows = static_cast<int64_t>(rows.size()) - 1;
  // The first row of each id, and of each SKU among the rows without an id (rows with ids may
  // share a SKU: each names its own product).
  std::map<std::string, int64_t> id_rows, sku_rows;
  std::set<std::string> skus;
  for (size_t i = 1; i < rows.size(); ++i) {
    const auto number = static_cast<int64_t>(i) + 1;
    CheckedRow checked = CheckRow(*columns, rows[i], number, rows[0].size());
    std::string id = RowID(rows[i], id_column);
    const std::string sku = checked.req.sku.value_or("");
    if (checked.refused.empty() && !id.empty() && !id_rows.emplace(id, number).second) {
      checked.refused.push_back(
          {number, "id", "the id is already on row " + std::to_string(id_rows[id])});
    }
    if (checked.refused.empty() && id.empty() && !sku.empty() &&
        !sku_rows.emplace(sku, number).second) {
      checked.refused.push_back(
          {number, "sku", "the SKU is already on row " + std::to_string(sku_rows[sku])});
    }
    if (!checked.refused.empty()) {
      report.refused.insert(report.refused.end(), checked.refused.begin(), checked.refused.end());
      continue;
    }
    if (!sku.empty())
      skus.insert(sku);
    out.valid.push_back({number, std::move(id), std::move(checked.req)});
  }
  out.ids.reserve(id_rows.size());
  for (const auto& [id, row] : id_rows)
    out.ids.push_back(id);
  out.skus.assign(skus.begin(), skus.end());
  return out;
}

}  // namespace

Task<Result<ports::ImportReport>> ProductService::ImportProducts(const Context& ctx,
                                                                 const std::string& store_id,
                                                                 std::string csv_text,
                                                                 ports::ImportOptions options) {
  const bool dry_run = options.dry_run, atomic = options.atomic;
  // Reading and checking a large file costs a second of CPU: never on an I/O thread.
  auto check = [&csv_text, &options] { return CheckFile(csv_text, options); };
  auto checked = co_await cpu::RunDocument(check);
  if (!checked)
    co_return Fail(checked.error());
  csv_text = {};
  const ports::ImportReport report = std::move(checked->report);
  const auto& valid = checked->valid;
  const auto& ids = checked->ids;
  const auto& skus = checked->skus;
  const bool apply = !dry_run && !(atomic && !report.refused.empty());

  // The plan is drawn inside the transaction that applies it, on rows locked by id and SKU, so no
  // change made meanwhile is overwritten unseen; a dry run draws it the same way and rolls back.
  auto transaction = pg::Transact<ports::ImportReport>(
      *pool_, ctx, [&](pg::AfterCommit&) -> Task<Result<ports::ImportReport>> {
        ports::ImportReport out = report;  // a body run again after a deadlock starts afresh
        // Imports of one store take turns: two at once would each see a new SKU as absent and
        // both create it.
        if (apply) {
          if (auto turn = co_await products_.LockImports(ctx, store_id); !turn)
            co_return FailWrap("failed to import products", turn.error());
        }
        auto found = co_await products_.GetProductsByIDOrSKU(ctx, store_id, ids, skus, apply);
        if (!found)
          co_return FailWrap("failed to import products", found.error());
        std::map<std::string, const domain::Product*> by_id;
        std::map<std::string, std::vector<const domain::Product*>> by_sku;
        for (const domain::Product& p : *found) {
          by_id.emplace(p.id, &p);
          if (!p.sku.empty())
            by_sku[p.sku].push_back(&p);
        }
        Plan plan;
        std::map<std::string, int64_t> matched;  // a product's row in the file
        for (const auto& [number, id, req] : valid) {
          const domain::Product* product = nullptr;
          if (const auto by = by_id.find(id); by != by_id.end()) {
            product = by->second;
          } else if (const auto shared = by_sku.find(req.sku.value_or(""));
                     shared != by_sku.end()) {
            if (shared->second.size() > 1) {
              out.refused.push_back({number, "sku", "the SKU names several products"});
              continue;
            }
            product = shared->second.front();
          }
          if (product == nullptr) {
            if (!req.name || !req.price) {
              out.refused.push_back(
                  {number, req.name ? "price" : "name", "required for a new product"});
              continue;
            }
            plan.creates.emplace_back(number, req);
          } else if (const auto [first, fresh] = matched.emplace(product->id, number); !fresh) {
            out.refused.push_back({number, id.empty() ? "sku" : "id",
                                   "names the product of row " + std::to_string(first->second)});
          } else if (ports::UpdateProductRequest update = KeptStock(req, options);
                     Changes(*product, update)) {
            plan.updates.emplace_back(*product, std::move(update));
          } else {
            ++out.unchanged;
          }
        }
        out.created = static_cast<int64_t>(plan.creates.size());
        out.updated = static_cast<int64_t>(plan.updates.size());
        if (!apply || (atomic && !out.refused.empty()))
          co_return out;
        for (const auto& [number, req] : plan.creates) {
          domain::Product p;
          p.id = uuid::NewV4();
          p.store_id = store_id;
          p.stock_quantity = req.stock_quantity.value_or(0);
          ApplyUpdate(p, req);
          p.status = domain::kProductStatusActive;
          if (auto created = co_await products_.CreateProduct(ctx, p); !created)
            co_return FailWrap("failed to import products", created.error());
          if (auto first = co_await movements_.RecordInitial(ctx, p, ctx.Actor()); !first)
            co_return FailWrap("failed to import products", first.error());
        }
        for (auto& [product, req] : plan.updates) {
          record::Patch<domain::Product> patch = UpdatePatch(req);
          patch.Set(&domain::Product::updated_at, timeutil::Now());
          if (auto saved = co_await products_.PatchProduct(ctx, store_id, product.id, patch);
              !saved)
            co_return FailWrap("failed to import products", saved.error());
          if (req.stock_quantity && *req.stock_quantity != product.stock_quantity) {
            const repository::StockMovementRepository::Cause count{
                .reason = domain::kMovementCount, .user_id = ctx.Actor(), .note = "import"};
            if (auto set =
                    co_await movements_.Set(ctx, store_id, product.id, *req.stock_quantity, count);
                !set)
              co_return FailWrap("failed to import products", set.error());
          }
        }
        out.applied = true;
        co_return out;
      });
  auto done = co_await std::move(transaction);
  if (!done)
    co_return Fail(done.error());
  InRowOrder(done->refused);
  // A file refused cell by cell would answer megabytes: the first refusals tell what is wrong.
  done->refused_count = static_cast<int64_t>(done->refused.size());
  if (done->refused.size() > ports::ImportReport::kMaxListedRefusals) {
    done->refused.resize(ports::ImportReport::kMaxListedRefusals);
    done->refused.shrink_to_fit();
  }
  if (done->applied) {
    log_.Infof(ctx, "Products imported: %d created, %d updated, %d refused", done->created,
               done->updated, done->refused_count);
  }
  co_return std::move(*done);
}

}  // namespace service
