#pragma once

#include <string>

#include "internal/media/media_service.hpp"
#include "internal/platform/area.hpp"

namespace handler {

// Uploaded files under /uploads: served from the database, where every instance finds them; a
// file of the local upload folder that the start-up import did not take is served from there.
class MediaHandler : public Area {
 public:
  explicit MediaHandler(const platform::Parts& parts);
  void Register(Routes& r);
  Task<void> ReadUpload(http::Ctx& c);

 private:
  std::shared_ptr<service::MediaService> media_service_;
  http::HandlerFunc local_files_;
};

}  // namespace handler
