#include "internal/media/routes.hpp"

#include "internal/media/media_service.hpp"
#include "pkg/http/holding_stream.hpp"
#include "pkg/http/static.hpp"
#include "pkg/response/response.hpp"

namespace handler {
namespace {

// A stored file sent a piece at a time as the client takes it: a large file never sits in
// memory whole, and a piece is one short statement.
class StoredFile final : public http::BodyStream {
 public:
  StoredFile(std::shared_ptr<service::MediaService> media, logger::Logger& log, std::string path,
             std::string request_id, uint64_t offset, uint64_t length)
      : media_(std::move(media)),
        log_(log),
        path_(std::move(path)),
        request_id_(std::move(request_id)),
        offset_(offset),
        left_(length),
        length_(length) {}

  Task<std::optional<std::string>> Next() override {
    // A slow reader holds one piece (and, while it is read, its text form, twice the size).
    static constexpr uint64_t kPiece = 64 << 10;
    if (left_ == 0 || failed_)
      co_return std::nullopt;
    // The request's own deadline ended with its handler; each piece has one of its own.
    const auto ctx = context::Context::WithTimeout(std::chrono::seconds(15));
    ctx.SetRequestID(request_id_);
    const uint64_t want = std::min(kPiece, left_);
    auto piece = co_await media_->Piece(ctx, path_, static_cast<int64_t>(offset_),
                                        static_cast<int64_t>(want));
    if (!piece) {
      failed_ = true;
      log_.Errorf(ctx, "Reading /uploads/%s stopped: %v", path_, piece.error());
      co_return std::nullopt;
    }
    std::optional<std::string>& bytes = *piece;
    if (!bytes || bytes->empty()) {
      // Gone or changed under the reader: the client sees a cut-off body, never a wrong one.
      failed_ = true;
      co_return std::nullopt;
    }
    offset_ += bytes->size();
    left_ -= std::min<uint64_t>(left_, bytes->size());
    co_return std::move(*bytes);
  }
  [[nodiscard]] bool Failed() const override { return failed_; }
  [[nodiscard]] std::optional<uint64_t> Length() const override { return length_; }

 private:
  std::shared_ptr<service::MediaService> media_;
  logger::Logger& log_;
  std::string path_, request_id_;
  uint64_t offset_, left_, length_;
  bool failed_ = false;
};

// A refused client may come back once one of its files is through.
constexpr const char* kRetryAfterSeconds = "2";

// The proxies whose forwarding headers name the client; the start has refused a list that does
// not parse, so none is left here only when there is none.
std::shared_ptr<const http::TrustedProxies> Trusted(const config::Config& cfg) {
  auto parsed = http::TrustedProxies::Parse(cfg.app.trusted_proxies);
  return std::make_shared<const http::TrustedProxies>(parsed ? std::move(*parsed)
                                                             : http::TrustedProxies{});
}

}  // namespace

MediaHandler::MediaHandler(const platform::Parts& parts)
    : Area(parts),
      media_service_(parts.Use<service::MediaService>()),
      local_files_(http::StaticFiles(parts.cfg.upload.upload_path)),
      trusted_(Trusted(parts.cfg)),
      streams_per_address_(std::max<int64_t>(parts.cfg.upload.streams_per_address, 0)),
      streams_(streams_per_address_ > 0 ? std::make_shared<context::KeyedSlots>(
                                              static_cast<size_t>(streams_per_address_))
                                        : nullptr) {}

// A file is read a piece at a time, each piece one short statement whose connection goes back to
// the pool before the piece is sent: a slow reader holds no connection, only its slot here, which
// it keeps until its file is through (or it is cut off for reading too slowly).
Task<void> MediaHandler::ReadUpload(http::Ctx& c) {
  if (!streams_) {
    co_await Send(c);
    co_return;
  }
  const std::string ip = http::ClientIP(c.req, *trusted_);
  // No waiting in line: a client past its share is told at once when to come back.
  auto slot =
      co_await streams_->Take(c.ctx, http::ClientKey(ip).value_or(ip), context::Clock::now());
  if (!slot) {
    c.SetHeader("Retry-After", kRetryAfterSeconds);
    response::WriteError(c, errors::Kind::kResourceExhausted, "Too many files at once",
                         "at most " + std::to_string(streams_per_address_) +
                             " files are sent to one address at once; try again after "
                             "Retry-After seconds");
    co_return;
  }
  co_await Send(c);
  if (c.resp.stream)
    c.resp.stream = http::Holding(std::move(c.resp.stream), std::move(*slot));
}

Task<void> MediaHandler::Send(http::Ctx& c) {
  // An uploaded file may hold anything: a browser that opens it runs no script and loads
  // nothing it names.
  c.SetHeader("Content-Security-Policy", "default-src 'none'");
  const std::string path = http::CleanPath(c.Param("filepath")).substr(1);
  if (path.empty()) {
    c.Write(404, "", "");
    co_return;
  }
  auto head = co_await media_service_->Head(c.ctx, path);
  if (!head) {
    response::Fail(c, log_, "Failed to read file", head.error());
    co_return;
  }
  const std::optional<repository::MediaHead>& stored = *head;
  if (!stored) {
    co_await local_files_(c);
    co_return;
  }
  const repository::MediaHead& file = *stored;
  const auto modified =
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(file.updated_at);
  const auto plan =
      http::PlanBody(c, static_cast<uint64_t>(file.size), modified, file.content_type);
  if (!plan)
    co_return;
  c.SetHeader("ETag", "\"" + file.sha256 + "\"");
  c.WriteStatus(plan->status);
  c.resp.stream = std::make_shared<StoredFile>(
      media_service_, log_, path, std::string(c.ctx.RequestID()), plan->offset, plan->length);
}

void MediaHandler::Register(Routes& r) {
  auto uploads = r.root.Group("/uploads");
  uploads.GET("/*filepath", "ReadUpload", Bind(*this, &MediaHandler::ReadUpload));
  uploads.HEAD("/*filepath", "ReadUpload", Bind(*this, &MediaHandler::ReadUpload));
  r.doc.Describe("ReadUpload", Operation("Read an uploaded file")
                                   .Tag("Service")
                                   .Public()
                                   .Text("Byte ranges (Range) and If-Modified-Since are honoured. "
                                         "One client address is sent at most [upload] "
                                         "streams_per_address files at once (8 by default); "
                                         "past that, 429 with Retry-After.")
                                   .AnswerRaw(200, "The file, with its type.", "*/*",
                                              boost::json::object{{"type", "string"}})
                                   .AnswerRaw(206, "The range asked for.", "*/*",
                                              boost::json::object{{"type", "string"}})
                                   .AnswerHeader("Last-Modified", "When the file was stored.")
                                   .AnswerHeader("ETag", "The SHA-256 of the file's bytes.")
                                   .Refuses({404}));
}

}  // namespace handler

namespace media {

// Files uploaded before they were kept in the database are copied in once at start, so every
// instance serves them; the files stay where they are.
void Attach(platform::App& app) {
  app.Keep<handler::MediaHandler>(app.parts).Register(app.routes);
  auto files = app.parts.Use<service::MediaService>();
  const platform::Parts& parts = app.parts;
  app.AtStart([files, &parts](const context::Context& ctx) -> Task<Result<>> {
    const std::string& folder = parts.cfg.upload.upload_path;
    auto copied = co_await files->ImportFolder(ctx, folder);
    if (!copied)
      co_return FailWrap("failed to import uploaded files", copied.error());
    if (*copied > 0)
      parts.log.Infof("Imported %d uploaded files from %s into the database", *copied, folder);
    co_return Result<>{};
  });
}

}  // namespace media
