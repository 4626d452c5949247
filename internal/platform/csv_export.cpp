/*
 * Decides whether a list request wants CSV, which of its store's turns it takes and whether the
 * caller may export, and writes finished CSV bodies. One test, WantsCsv, serves both the turn and
 * the permission, so the two cannot disagree.
 */
#include "internal/platform/csv_export.hpp"

#include "pkg/http/query.hpp"

namespace handler {

bool WantsCsv(const http::Ctx& c) {
  if (http::QueryValue(c.req.raw_query, "format").value_or("") == "csv")
    return true;
  const auto accept = c.Header("Accept");
  return accept && accept->find("text/csv") != std::string_view::npos;
}

// CSV is tested first: ?format=csv&search=tea takes an export turn, not a search one. An empty
// search= counts as none.
std::optional<middleware::Share> ListShare(const http::Ctx& c) {
  if (WantsCsv(c))
    return middleware::Share::kExport;
  if (!http::QueryValue(c.req.raw_query, "search").value_or("").empty())
    return middleware::Share::kSearch;
  return std::nullopt;
}

platform::Handler ListHandler(middleware::StoreShares& shares, platform::Handler h) {
  // The lambda lives in the route's handler as long as the router: its frames may use h.
  return shares.Wrap(ListShare, [h = std::move(h)](http::Ctx& c, const Principal& p) -> Task<void> {
    if (WantsCsv(c) && !platform::Allows(p, Permission::kExports)) {
      platform::RefusePermission(c, Permission::kExports);
      co_return;
    }
    co_await h(c, p);
  });
}

void WriteCsvFile(http::Ctx& c, const std::string& filename, std::string body) {
  c.SetHeader("Content-Disposition", "attachment; filename=\"" + filename + "\"");
  c.SetHeader("Cache-Control", "private, no-store");
  c.Write(200, "text/csv; charset=utf-8", std::move(body));
}

}  // namespace handler
