/*
 * Carries one request through its chain of steps and collects the answer. Steps share one index: a
 * step that calls Next runs the rest before it continues, and the first write settles the response
 * while later ones are dropped.
 */
#include "pkg/http/context.hpp"

#include <unistd.h>

#include <utility>

#include <boost/beast/core/string.hpp>

namespace http {

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (boost::beast::iequals(k, name))
      return v;
  }
  return std::nullopt;
}

void Headers::Set(std::string name, std::string value) {
  for (auto& [k, v] : fields) {
    if (boost::beast::iequals(k, name)) {
      v = std::move(value);
      return;
    }
  }
  fields.emplace_back(std::move(name), std::move(value));
}

std::shared_ptr<const int> FileRegion::Own(int fd) {
  return {new int(fd), [](const int* owned) {
            ::close(*owned);
            delete owned;
          }};
}

Task<bool> Ctx::ReadBody(uint64_t limit) {
  if (body_source_ == nullptr)
    co_return true;
  // Cleared before reading, so a later call does not ask the source again.
  BodySource* source = std::exchange(body_source_, nullptr);
  co_return co_await source->Read(*this, limit);
}

Task<void> Ctx::Next() {
  if (chain_ == nullptr)
    co_return;
  // The first call starts the chain at its first step; each later call moves past the caller.
  if (started_) {
    // With two steps, the first calling Next moves the index to 1, the second runs and leaves 2,
    // and the outer loop then goes to 3 and ends.
    ++index_;
  } else {
    started_ = true;
  }
  while (index_ < chain_->size()) {
    co_await (*chain_)[index_](*this);
    if (index_ >= kAborted)
      co_return;
    ++index_;
  }
}

std::string_view Ctx::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name)
      return v;
  }
  return {};
}

void Ctx::Write(int status, std::string content_type, std::string body) {
  if (resp.written)
    return;
  resp.written = true;
  resp.status = status;
  if (!content_type.empty())
    resp.headers.Set("Content-Type", std::move(content_type));
  resp.body = std::move(body);
}

void Ctx::WriteStream(int status, std::string content_type, std::shared_ptr<BodyStream> body) {
  // Checked here as well as in Write, or a stream would be attached to an answer already written.
  if (resp.written)
    return;
  Write(status, std::move(content_type), {});
  resp.stream = std::move(body);
}

void Ctx::WriteStatus(int status) {
  if (resp.written)
    return;
  resp.written = true;
  resp.status = status;
}

}  // namespace http
