#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "internal/platform/signed_in.hpp"
#include "pkg/context/keyed_slots.hpp"
#include "pkg/http/clientip.hpp"
#include "pkg/http/context.hpp"

namespace middleware {

// The kinds of request whose cost grows with the data or the input: each store has a few turns
// of each at once, as it has for its changes, so one merchant's heavy use waits behind itself.
enum class Share : uint8_t { kSearch, kReport, kExport, kImport, kRender };
inline constexpr size_t kShareKinds = 5;

struct ShareLimits {
  // Turns of one store at once, by Share.
  std::array<size_t, kShareKinds> per_store{2, 2, 2, 1, 2};
  size_t exports_per_address = 2;  // exports of one client address at once, whatever the store
  // The longest a request waits for its turn (or less, when its own deadline comes first).
  std::chrono::milliseconds max_wait{10'000};
  // How long a search's and a report's statements may run once they have their turn.
  std::chrono::milliseconds search_time{2'000};
  std::chrono::milliseconds report_time{10'000};
};

// What a search or a report that ran past its time answers: 503 with this message.
extern const errors::Error kErrQueryTooLong;

class StoreShares : public std::enable_shared_from_this<StoreShares> {
 public:
  StoreShares(ShareLimits limits, std::shared_ptr<const http::TrustedProxies> trusted);

  // Picks the kind of a request from what it asks (a list is a search only with a search term,
  // an export only as CSV); none: it costs little and takes no turn.
  using Pick = std::function<std::optional<Share>(const http::Ctx&)>;

  // h once the caller's store has a turn of the picked kind; a request still waiting when its
  // wait ends answers 503 with Retry-After. The turn is held until the answer is sent, a
  // streamed body included. A search's and a report's statements get their time limit.
  [[nodiscard]] platform::Handler Wrap(Pick pick, platform::Handler h);
  [[nodiscard]] platform::Handler Wrap(Share kind, platform::Handler h);

  // Holders and waiters of a store's turns of kind, for tests.
  context::KeyedSlots::Use UseOf(Share kind, const std::string& store_id);

 private:
  Task<void> Run(http::Ctx& c, const platform::Principal& p, std::optional<Share> kind,
                 const platform::Handler& h);

  ShareLimits limits_;
  std::shared_ptr<const http::TrustedProxies> trusted_;
  std::array<std::shared_ptr<context::KeyedSlots>, kShareKinds> per_store_;
  std::shared_ptr<context::KeyedSlots> exports_by_address_;
};

}  // namespace middleware
