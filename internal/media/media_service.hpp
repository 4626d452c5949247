#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/media/media_repository.hpp"
#include "internal/platform/parts.hpp"

namespace service {

using context::Context;

// Uploaded files, kept in the database so every instance serves what any instance took.
class MediaService {
 public:
  explicit MediaService(const platform::Parts& parts) : media_(parts.db), log_(parts.log) {}

  // What is stored at path (below /uploads, without the leading slash); none when nothing is.
  Task<Result<std::optional<repository::MediaHead>>> Head(const Context& ctx,
                                                          const std::string& path);
  // length bytes of the file at path from offset; none when it is gone.
  Task<Result<std::optional<std::string>>> Piece(const Context& ctx, const std::string& path,
                                                 int64_t offset, int64_t length);
  // Copies the regular files below folder that the database does not hold yet; the files stay
  // where they are. Runs at start, before serving. Returns how many it copied.
  Task<Result<int64_t>> ImportFolder(const Context& ctx, const std::string& folder);

 private:
  repository::MediaRepository media_;
  logger::Logger& log_;
};

}  // namespace service
