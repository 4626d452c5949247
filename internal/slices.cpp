// The slices of the API, one line each, in the order they attach. A slice's folder defines
// `void <name>::Attach(platform::App&)`, which hangs its routes and starts its work.
#include "internal/platform/app.hpp"

#define KOVALTA_SLICES(X) \
  X(health)               \
  X(accounts)             \
  X(stores)               \
  X(catalogue)            \
  X(inventory)            \
  X(orders)               \
  X(invoices)             \
  X(reports)              \
  X(media)                \
  X(staff)

#define KOVALTA_DECLARE_SLICE(name) \
  namespace name {                  \
  void Attach(platform::App& app);  \
  }
KOVALTA_SLICES(KOVALTA_DECLARE_SLICE)

namespace platform {

std::span<const Slice> Slices() {
#define KOVALTA_LIST_SLICE(name) Slice{#name, &name::Attach},
  static const Slice kSlices[] = {KOVALTA_SLICES(KOVALTA_LIST_SLICE)};
#undef KOVALTA_LIST_SLICE
  return kSlices;
}

}  // namespace platform
