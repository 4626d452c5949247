/*
 * Makes a signed-in store's costly requests wait for a limited number of turns, so that heavy use
 * by one store queues behind itself. Wrap turns a handler into one that picks the request's kind
 * and passes both to Run. Run takes the turns, sets a time limit on searches and reports, then
 * calls the handler. The slot tables are shared by every handler wrapped from the same object.
 */
#include "internal/middleware/store_shares.hpp"

#include <string>
#include <utility>
#include <vector>

#include "pkg/http/holding_stream.hpp"
#include "pkg/response/response.hpp"

namespace middleware {

const errors::Error kErrQueryTooLong =
    errors::Error(errors::Kind::kUnavailable, "the query ran past its time limit",
                  "Query took too long: narrow the period or the search");

namespace {

// A refused request may come back once a turn is likely free: the turns are short.
constexpr const char* kRetryAfterSeconds = "5";

const char* KindWords(Share kind) {
  switch (kind) {
    case Share::kSearch:
      return "searches";
    case Share::kReport:
      return "reports";
    case Share::kExport:
      return "exports";
    case Share::kImport:
      return "imports";
    case Share::kRender:
      return "documents";
  }
  return "requests";
}

void Busy(http::Ctx& c, const std::string& details) {
  c.SetHeader("Retry-After", kRetryAfterSeconds);
  response::WriteError(c, errors::Kind::kUnavailable, "Store is busy, try again shortly", details);
}

}  // namespace

StoreShares::StoreShares(ShareLimits limits, std::shared_ptr<const http::TrustedProxies> trusted)
    : limits_(limits), trusted_(std::move(trusted)) {
  // Slot tables are indexed by the numeric value of Share, so a new kind needs kShareKinds and the
  // limits extended with it.
  for (size_t i = 0; i < kShareKinds; ++i)
    per_store_[i] = std::make_shared<context::KeyedSlots>(limits_.per_store[i]);
  exports_by_address_ = std::make_shared<context::KeyedSlots>(limits_.exports_per_address);
}

platform::Handler StoreShares::Wrap(Pick pick, platform::Handler h) {
  // self keeps this object alive as long as the handler, which requires that a shared_ptr already
  // owns it. The captures live in the lambda, so the handler must outlast its running calls.
  return [self = shared_from_this(), pick = std::move(pick), h = std::move(h)](
             http::Ctx& c, const platform::Principal& p) -> Task<void> {
    co_await self->Run(c, p, pick(c), h);
  };
}

platform::Handler StoreShares::Wrap(Share kind, platform::Handler h) {
  return Wrap([kind](const http::Ctx&) { return std::optional<Share>(kind); }, std::move(h));
}

context::KeyedSlots::Use StoreShares::UseOf(Share kind, const std::string& store_id) {
  return per_store_[static_cast<size_t>(kind)]->UseOf(store_id);
}

Task<void> StoreShares::Run(http::Ctx& c, const platform::Principal& p, std::optional<Share> kind,
                            const platform::Handler& h) {
  const std::string& store_id = p.store_id;
  // Without a store the handler refuses the request itself.
  if (!kind || store_id.empty()) {
    co_await h(c, p);
    co_return;
  }
  // One deadline covers both waits of an export: with max_wait at 10 s, 7 s spent on the address
  // leaves 3 s for the store.
  const auto until = context::Clock::now() + limits_.max_wait;
  std::vector<context::KeyedSlots::Slot> held;
  if (*kind == Share::kExport) {
    // One client drawing many stores' exports at once is held to its own few.
    const std::string address = http::ClientIP(c.req, *trusted_);
    // Taken before the store's turn, so an export queued behind its own address does not occupy a
    // store turn meanwhile.
    auto by_address = co_await exports_by_address_->Take(c.ctx, address, until);
    if (!by_address) {
      Busy(c, "too many exports from this address at once");
      co_return;
    }
    held.push_back(std::move(*by_address));
  }
  auto turn = co_await per_store_[static_cast<size_t>(*kind)]->Take(c.ctx, store_id, until);
  if (!turn) {
    Busy(c, std::string("too many ") + KindWords(*kind) + " of this store at once");
    co_return;
  }
  held.push_back(std::move(*turn));
  // Set only now, so time spent queueing does not eat into the query's limit.
  if (*kind == Share::kSearch)
    c.ctx.Limit(limits_.search_time, kErrQueryTooLong);
  else if (*kind == Share::kReport)
    c.ctx.Limit(limits_.report_time, kErrQueryTooLong);
  co_await h(c, p);
  // A streamed answer (an export) keeps its turns until its last piece is sent.
  if (c.resp.stream)
    c.resp.stream = http::Holding(std::move(c.resp.stream), std::move(held));
}

}  // namespace middleware
