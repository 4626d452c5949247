#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "pkg/http/context.hpp"

namespace http {

// A streamed body that keeps `held` (turns, slots) until the server is done with it: its last
// piece sent, or the client gone or cut off.
template <class Held>
class HoldingStream final : public BodyStream {
 public:
  HoldingStream(std::shared_ptr<BodyStream> inner, Held held)
      : inner_(std::move(inner)), held_(std::move(held)) {}
  Task<std::optional<std::string>> Next() override { return inner_->Next(); }
  [[nodiscard]] bool Failed() const override { return inner_->Failed(); }
  [[nodiscard]] std::optional<uint64_t> Length() const override { return inner_->Length(); }

 private:
  std::shared_ptr<BodyStream> inner_;
  Held held_;
};

template <class Held>
std::shared_ptr<BodyStream> Holding(std::shared_ptr<BodyStream> inner, Held held) {
  return std::make_shared<HoldingStream<Held>>(std::move(inner), std::move(held));
}

}  // namespace http
