#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/middleware/store_shares.hpp"
#include "internal/platform/openapi.hpp"
#include "internal/platform/parts.hpp"
#include "internal/platform/signed_in.hpp"
#include "pkg/context/context.hpp"
#include "pkg/context/task.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/http/clientip.hpp"
#include "pkg/http/router.hpp"

namespace platform {

// Where a slice hangs its routes: the server's root, the public /api/v1 group and the /api/v1
// group behind the token check; the API document, where it describes each route by name; the
// stores' turns of expensive requests, which a route's handler takes through shares->Wrap; and
// the proxies whose forwarding headers name the client (http::ClientIP), as the request log and
// the rate limits read them.
struct Routes {
  http::RouterGroup root, api;
  SignedInRoutes signed_in;
  handler::ApiDoc& doc;
  std::shared_ptr<middleware::StoreShares> shares;
  std::shared_ptr<const http::TrustedProxies> trusted;
};

// What a slice adds to the process when it attaches: its routes, the objects they use, and
// work run once before the server listens or again and again while it serves.
class App {
 public:
  using Step = std::function<Task<Result<>>(const context::Context&)>;
  struct Round {
    std::chrono::steady_clock::duration interval;
    std::string failure;  // the log line's words when a round fails
    Step step;
  };

  App(const Parts& parts, Routes routes) : parts(parts), routes(std::move(routes)) {}

  const Parts& parts;
  Routes routes;

  // A T built from args, kept as long as the process serves (the handlers the routes call).
  template <class T, class... Args>
  T& Keep(Args&&... args) {
    auto kept = std::make_shared<T>(std::forward<Args>(args)...);
    T& ref = *kept;
    kept_.push_back(std::move(kept));
    return ref;
  }
  // Runs once, in attach order, before the server listens; a failure stops the start.
  void AtStart(Step step) { start_.push_back(std::move(step)); }
  // Runs at start and then every interval while the process serves; a failed round is logged
  // with failure, and the next one comes all the same. What a round returns besides is dropped.
  template <class Round>
  void Every(std::chrono::steady_clock::duration interval, std::string failure, Round round) {
    Step step = [round = std::move(round)](const context::Context& ctx) -> Task<Result<>> {
      auto done = co_await round(ctx);
      if (!done)
        co_return Fail(done.error());
      co_return Result<>{};
    };
    rounds_.push_back({interval, std::move(failure), std::move(step)});
  }

  [[nodiscard]] const std::vector<Step>& StartSteps() const { return start_; }
  [[nodiscard]] const std::vector<Round>& Rounds() const { return rounds_; }

 private:
  std::vector<std::shared_ptr<void>> kept_;
  std::vector<Step> start_;
  std::vector<Round> rounds_;
};

// A slice: one area of the API (its routes with their descriptions, its services and its SQL,
// in a folder of its own) and the function that attaches it.
struct Slice {
  std::string_view name;
  void (*attach)(App&);
};

// Every slice, in the order they attach (internal/slices.cpp).
std::span<const Slice> Slices();

}  // namespace platform
