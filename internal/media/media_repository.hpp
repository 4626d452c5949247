#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/domain/models.hpp"
#include "internal/core/ports/requests.hpp"
#include "internal/core/ports/responses.hpp"
#include "internal/database/statements.hpp"

namespace repository {

// What is stored of an uploaded file besides its bytes.
struct MediaHead {
  std::string content_type, sha256;
  int64_t size = 0;
  domain::Time updated_at{};
};
BOOST_DESCRIBE_STRUCT(MediaHead, (), (content_type, sha256, size, updated_at))

// Uploaded files by their address below /uploads: written whole, read a piece at a time.
class MediaRepository : public Statements {
 public:
  explicit MediaRepository(std::shared_ptr<pg::Executor> exec) : Statements(std::move(exec)) {}

  using Head = MediaHead;
  // Stores bytes at path, replacing what was there.
  Task<Result<>> Put(const Context& ctx, const std::string& path,
                     const std::optional<std::string>& store_id, const std::string& content_type,
                     const std::string& bytes);
  // Stores bytes at path unless something is there already; whether it stored them.
  Task<Result<bool>> PutIfAbsent(const Context& ctx, const std::string& path,
                                 const std::string& content_type, const std::string& bytes);
  // What is stored at path, without its bytes; none when nothing is.
  Task<Result<std::optional<Head>>> GetHead(const Context& ctx, const std::string& path);
  // length bytes from offset (fewer at the end); none when nothing is stored at path.
  Task<Result<std::optional<std::string>>> GetPiece(const Context& ctx, const std::string& path,
                                                    int64_t offset, int64_t length);
};

}  // namespace repository
