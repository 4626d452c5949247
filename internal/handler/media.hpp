#pragma once

#include <string>

#include "internal/handler/handler.hpp"

namespace handler {

// Uploaded files under /uploads: served from the database, where every instance finds them; a
// file of the local upload folder that the start-up import did not take is served from there.
class MediaHandler : public Area {
 public:
  MediaHandler(std::shared_ptr<service::ServiceContainer> svc, logger::Logger& log,
               std::string upload_path);
  void Register(Routes& r);
  Task<void> ReadUpload(http::Ctx& c);

 private:
  http::HandlerFunc local_files_;
};

}  // namespace handler
