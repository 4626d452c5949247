#pragma once

#include <memory>

#include "internal/core/ports/responses.hpp"
#include "internal/platform/app.hpp"
#include "internal/platform/idempotency_service.hpp"
#include "internal/platform/precondition_service.hpp"
#include "internal/platform/store_zones.hpp"
#include "pkg/http/context.hpp"
#include "pkg/http/router.hpp"
#include "pkg/json/writer.hpp"
#include "pkg/logger/logger.hpp"

namespace handler {

using platform::Routes;

// What every area's handlers hold: the log and the services every area uses. Handlers keep no
// per-request state.
class Area {
 public:
  explicit Area(const platform::Parts& parts);

 protected:
  // h with the Idempotency-Key header honoured: a request that carries it has its effect once
  // per key in the caller's store, and a repeat gets the first answer back with
  // Idempotent-Replayed: true. Without the header h runs as it is.
  platform::Handler Idempotent(platform::Handler h);
  // The record a conditional change names, as its GET shows it (JSON), read with its row locked.
  using Current = std::function<Task<Result<std::string>>(http::Ctx&, const platform::Principal&)>;
  // h with If-Match honoured: run only while the record still has the tag the caller names,
  // else 412 with the current tag in ETag. Without the header h runs as it is.
  platform::Handler IfMatch(Current current, platform::Handler h);

  logger::Logger& log_;
  // The stores' clocks, for what is written in a store's own time (CSV files).
  std::shared_ptr<service::StoreZones> zones_;

 private:
  std::shared_ptr<service::IdempotencyService> idempotency_;
  std::shared_ptr<service::PreconditionService> preconditions_;
};

// Binds a handler operation as a route handler: a public one, or a signed-in one that receives
// its caller.
template <class H>
http::HandlerFunc Bind(H& h, Task<void> (H::*op)(http::Ctx&)) {
  return [&h, op](http::Ctx& c) { return (h.*op)(c); };
}
template <class H>
platform::Handler Bind(H& h, Task<void> (H::*op)(http::Ctx&, const platform::Principal&)) {
  return [&h, op](http::Ctx& c, const platform::Principal& p) { return (h.*op)(c, p); };
}
using platform::Permission;
using platform::Principal;
// The largest page a list answers.
inline constexpr int64_t kMaxPageSize = 100;
// The paging parameters of a list request: effective page and size (20 when not given, at most
// kMaxPageSize), or page 1 of 20 with no sort or search when the query does not bind.
ports::PaginationParams PagingFromQuery(std::string_view raw_query);
// {"data":[...],"total":..,"page":..,"page_size":..,"total_pages":..}
template <class T>
std::string PageJSON(const std::vector<T>& items, int64_t total, const ports::PaginationParams& p) {
  const ports::PaginatedResponse page{record::ToJSON(items), total, p.page, p.page_size,
                                      total / p.page_size + (total % p.page_size ? 1 : 0)};
  return record::ToJSON(page);
}
// A JSON array of records.
template <class T>
std::string ListJSON(const std::vector<T>& items) {
  return record::ToJSON(items);
}

// {"message":text}
std::string MessageJSON(std::string_view text);

// The answer of a record's GET: its JSON, with the ETag of exactly that JSON.
void WriteTagged(http::Ctx& c, std::string_view record_json);
// The answer of a change of a record: the record as its GET shows it, with the ETag that GET
// gives it, and the change's message beside the record's members (the answer was once the
// message alone, and clients still read it).
void WriteChanged(http::Ctx& c, std::string_view record_json, std::string_view message);

}  // namespace handler
