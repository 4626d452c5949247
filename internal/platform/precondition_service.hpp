#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/parts.hpp"
#include "pkg/pg/transact.hpp"

namespace service {

using context::Context;

// The entity tag of a record's representation (its JSON as a GET answers it): a quoted hash,
// the same for the same bytes.
std::string ETagOf(std::string_view representation);
// Whether an If-Match value ("*", or a comma-separated list of tags) accepts the tag.
bool IfMatchAccepts(std::string_view if_match, std::string_view etag);

// Conditional writes: a change made only to the version of a record the caller names, so two
// clients editing one record cannot silently undo each other.
class PreconditionService {
 public:
  // The record's representation as its GET shows it, read with its row locked for the rest of
  // the transaction.
  using Current = std::function<Task<Result<std::string>>()>;
  // Makes the change and gives the answer's status.
  using Operation = std::function<Task<int>()>;

  explicit PreconditionService(const platform::Parts& parts) : pool_(parts.pool) {}

  // Runs op when if_match accepts the record's current tag, in one transaction with the read of
  // that tag, kept when op answers 2xx; current_tag is that tag once read. Fails with kErrStale
  // when the record changed, and with current's failure (not found) when it is gone.
  Task<Result<int>> RunIfMatch(const Context& ctx, std::string if_match, Current current,
                               Operation op, std::string& current_tag);

 private:
  std::shared_ptr<pg::Pool> pool_;
};

}  // namespace service
