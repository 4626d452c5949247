#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/handler/handler.hpp"
#include "pkg/record/csv.hpp"
#include "pkg/response/response.hpp"

// Lists and reports as CSV files: asked for with `Accept: text/csv` or `?format=csv`.
namespace handler {

// Whether the request asks for CSV instead of JSON.
bool WantsCsv(const http::Ctx& c);

// Answers with a CSV file whose body is already whole (a report: a few thousand rows at most).
void WriteCsvFile(http::Ctx& c, const std::string& filename, std::string body);

// The rows of a whole list, read a page at a time as the client takes them: the header, then
// each page after the last row of the one before. A list of any length holds one page in memory.
template <class T>
class CsvExport final : public http::BodyStream {
 public:
  static constexpr int64_t kPage = 1000;
  // Reads up to kPage rows after `after` (none: from the first) on the given context.
  using Fetch = std::function<Task<Result<std::vector<T>>>(const context::Context& ctx,
                                                           const T* after, int64_t limit)>;

  // first: the first page, read before the answer began (its failure is an ordinary error
  // answer).
  CsvExport(Fetch fetch, std::vector<T> first, logger::Logger& log, std::string request_id)
      : fetch_(std::move(fetch)),
        first_(std::move(first)),
        log_(log),
        request_id_(std::move(request_id)) {}

  Task<std::optional<std::string>> Next() override {
    if (done_)
      co_return std::nullopt;
    std::string out;
    if (!started_) {
      started_ = true;
      record::CsvHeader<T>(out);
      Add(out, first_);
      first_ = {};
      co_return out;
    }
    // Each page has a deadline of its own: the export as a whole lasts as long as the client
    // takes to read it.
    const auto ctx = context::Context::WithTimeout(std::chrono::seconds(30));
    ctx.SetRequestID(request_id_);
    if (!last_) {  // Add sets it whenever a page follows
      done_ = true;
      co_return std::nullopt;
    }
    auto page = co_await fetch_(ctx, &*last_, kPage);
    if (!page) {
      log_.Errorf(ctx, "CSV export stopped: %v", page.error());
      failed_ = done_ = true;
      co_return std::nullopt;
    }
    Add(out, *page);
    co_return out;
  }
  [[nodiscard]] bool Failed() const override { return failed_; }

 private:
  // Writes a page's rows and remembers where the next page starts; a short page is the last.
  void Add(std::string& out, std::vector<T>& page) {
    for (const T& row : page)
      record::CsvRow(out, row);
    if (static_cast<int64_t>(page.size()) < kPage)
      done_ = true;
    else
      last_ = std::move(page.back());
  }

  Fetch fetch_;
  std::vector<T> first_;
  logger::Logger& log_;
  std::string request_id_;
  std::optional<T> last_;
  bool started_ = false, done_ = false, failed_ = false;
};

// Answers with the whole list as a CSV file named filename, read page by page through fetch.
// The first page is read before answering, so a refused filter is a plain error answer
// (failure names the operation, as response::Fail does).
template <class T>
Task<void> WriteCsvExport(http::Ctx& c, logger::Logger& log, const char* filename,
                          const char* failure, typename CsvExport<T>::Fetch fetch) {
  auto first = co_await fetch(c.ctx, nullptr, CsvExport<T>::kPage);
  if (!first) {
    response::Fail(c, log, failure, first.error());
    co_return;
  }
  c.SetHeader("Content-Disposition", std::string("attachment; filename=\"") + filename + "\"");
  c.SetHeader("Cache-Control", "private, no-store");
  c.WriteStream(
      200, "text/csv; charset=utf-8",
      std::make_shared<CsvExport<T>>(std::move(fetch), std::move(*first), log, c.ctx.RequestID()));
}

}  // namespace handler
