#pragma once

#include <memory>
#include <string>

#include "internal/platform/area.hpp"

// The API described for its callers: the OpenAPI document at /api/v1/openapi.json and the
// reference page at /docs that renders it (Redoc, carried inside the binary).
namespace handler {

// Hangs the document's and the page's routes; document is filled once every route is in place.
void RegisterApiReference(Routes& r, const std::shared_ptr<const std::string>& document);

}  // namespace handler
