#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/middleware/store_shares.hpp"
#include "internal/platform/area.hpp"
#include "internal/platform/store_zones.hpp"
#include "pkg/cpu/pool.hpp"
#include "pkg/record/csv.hpp"
#include "pkg/response/response.hpp"

// Lists and reports as CSV files: asked for with `Accept: text/csv` or `?format=csv`.
namespace handler {

// Whether the request asks for CSV instead of JSON.
bool WantsCsv(const http::Ctx& c);

// The turn a list request takes of its store's: an export as CSV, a search with a search term,
// none for a plain page.
std::optional<middleware::Share> ListShare(const http::Ctx& c);

// A list route's handler: its CSV needs the exports permission (403 otherwise, before any turn
// is taken), and an export or a search takes its store's turn (ListShare).
platform::Handler ListHandler(middleware::StoreShares& shares, platform::Handler h);

// Answers with a CSV file whose body is already whole (a report: a few thousand rows at most).
void WriteCsvFile(http::Ctx& c, const std::string& filename, std::string body);

// The rows of a whole list, read a page at a time as the client takes them: the header, then
// each page after the last row of the one before, the next page read only once the server has
// handed the last one to the client's connection. Pages are sized by what their rows weigh (about
// kPieceBytes of CSV each), so a list of any length or width holds one small page in memory; the
// CSV text is written on the documents' pool, not on an I/O thread. Times are written in the
// store's zone.
template <class T>
class CsvExport final : public http::BodyStream {
 public:
  static constexpr int64_t kPage = 1000;      // rows a page at most
  static constexpr int64_t kFirstPage = 100;  // rows of the first, before a row's weight is known
  static constexpr int64_t kMinPage = 10;
  static constexpr size_t kPieceBytes = 256 << 10;
  // Reads up to limit rows after `after` (none: from the first) on the given context.
  using Fetch = std::function<Task<Result<std::vector<T>>>(const context::Context& ctx,
                                                           const T* after, int64_t limit)>;

  // first: the first page of kFirstPage rows at most, read before the answer began (its failure
  // is an ordinary error answer).
  CsvExport(Fetch fetch, std::vector<T> first, std::shared_ptr<const timeutil::Zone> zone,
            logger::Logger& log, std::string request_id)
      : fetch_(std::move(fetch)),
        first_(std::move(first)),
        zone_(std::move(zone)),
        log_(log),
        request_id_(std::move(request_id)) {}

  Task<std::optional<std::string>> Next() override {
    if (done_)
      co_return std::nullopt;
    if (!started_) {
      started_ = true;
      auto job = [this] {
        std::string out;
        record::CsvHeader<T>(out);
        Add(out, first_, kFirstPage);
        first_ = {};
        return out;
      };
      co_return co_await cpu::RunDocument(job);
    }
    // Each page has a deadline of its own: the export as a whole lasts as long as the client
    // takes to read it.
    const auto ctx = context::Context::WithTimeout(std::chrono::seconds(30));
    ctx.SetRequestID(request_id_);
    if (!last_) {  // Add sets it whenever a page follows
      done_ = true;
      co_return std::nullopt;
    }
    const int64_t limit = limit_;
    auto page = co_await fetch_(ctx, &*last_, limit);
    if (!page) {
      log_.Errorf(ctx, "CSV export stopped: %v", page.error());
      failed_ = done_ = true;
      co_return std::nullopt;
    }
    auto job = [this, &page, limit] {
      std::string out;
      Add(out, *page, limit);
      return out;
    };
    co_return co_await cpu::RunDocument(job);
  }
  [[nodiscard]] bool Failed() const override { return failed_; }

 private:
  // Writes a page's rows and remembers where the next page starts and how many rows it reads; a
  // page shorter than asked is the last.
  void Add(std::string& out, std::vector<T>& page, int64_t asked) {
    const size_t before = out.size();
    for (const T& row : page)
      record::CsvRow(out, row, zone_.get());
    if (static_cast<int64_t>(page.size()) < asked) {
      done_ = true;
      return;
    }
    last_ = std::move(page.back());
    const size_t per_row = std::max<size_t>((out.size() - before) / page.size(), 1);
    limit_ = std::clamp(static_cast<int64_t>(kPieceBytes / per_row), kMinPage, kPage);
  }

  Fetch fetch_;
  std::vector<T> first_;
  std::shared_ptr<const timeutil::Zone> zone_;
  logger::Logger& log_;
  std::string request_id_;
  std::optional<T> last_;
  int64_t limit_ = kFirstPage;
  bool started_ = false, done_ = false, failed_ = false;
};

// Answers with the whole list of the store's records as a CSV file named filename, read page by
// page through fetch, its times in the store's zone. The first page is read before answering, so
// a refused filter is a plain error answer (failure names the operation, as response::Fail does).
template <class T>
Task<void> WriteCsvExport(http::Ctx& c, logger::Logger& log, service::StoreZones& zones,
                          const std::string& store_id, const char* filename, const char* failure,
                          typename CsvExport<T>::Fetch fetch) {
  auto first = co_await fetch(c.ctx, nullptr, CsvExport<T>::kFirstPage);
  if (!first) {
    response::Fail(c, log, failure, first.error());
    co_return;
  }
  auto zone = co_await zones.Of(c.ctx, store_id);
  if (!zone) {
    response::Fail(c, log, failure, zone.error());
    co_return;
  }
  c.SetHeader("Content-Disposition", std::string("attachment; filename=\"") + filename + "\"");
  c.SetHeader("Cache-Control", "private, no-store");
  c.WriteStream(200, "text/csv; charset=utf-8",
                std::make_shared<CsvExport<T>>(std::move(fetch), std::move(*first),
                                               std::move(*zone), log, c.ctx.RequestID()));
}

}  // namespace handler
