#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/media/media_service.hpp"
#include "internal/platform/area.hpp"
#include "pkg/context/keyed_slots.hpp"
#include "pkg/http/clientip.hpp"

namespace handler {

// Uploaded files under /uploads: served from the database, where every instance finds them; a
// file of the local upload folder that the start-up import did not take is served from there.
// One client address is sent at most [upload] streams_per_address files at once.
class MediaHandler : public Area {
 public:
  explicit MediaHandler(const platform::Parts& parts);
  void Register(Routes& r);
  Task<void> ReadUpload(http::Ctx& c);

 private:
  Task<void> Send(http::Ctx& c);

  std::shared_ptr<service::MediaService> media_service_;
  http::HandlerFunc local_files_;
  std::shared_ptr<const http::TrustedProxies> trusted_;
  int64_t streams_per_address_;
  std::shared_ptr<context::KeyedSlots> streams_;  // none: no cap
};

}  // namespace handler
