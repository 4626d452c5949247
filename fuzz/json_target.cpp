/*
 * Binds one input as the JSON body of a request record, the first byte choosing the record through
 * a table of Bind instantiations.
 */
#include "fuzz/targets.hpp"
#include "internal/core/ports/requests.hpp"
#include "pkg/json/binder.hpp"

namespace fuzz {
namespace {

template <class R>
void Bind(std::string_view body) {
  R record{};
  auto bound = json::BindJSON(body, record);
  Check(bound || !bound.error().Text().empty(), "a refused body says why");
}

}  // namespace

// Request bodies: the first byte picks the record, the rest is the body.
void Json(std::string_view data) {
  if (data.empty())
    return;
  using Binder = void (*)(std::string_view);
  // Saved inputs choose by position, so reordering, inserting or removing entries sends them to
  // other records.
  static const Binder kRecords[] = {
      Bind<ports::RegisterRequest>,       Bind<ports::LoginRequest>,
      Bind<ports::UpdateProfileRequest>,  Bind<ports::ChangePasswordRequest>,
      Bind<ports::SetupStoreRequest>,     Bind<ports::UpdateStoreRequest>,
      Bind<ports::UpdateSettingsRequest>, Bind<ports::CreateProductRequest>,
      Bind<ports::UpdateProductRequest>,  Bind<ports::CreateOrderItem>,
      Bind<ports::CreateOrderRequest>,
  };
  // The cast keeps bytes from 0x80 up non-negative; byte 12 gives 12 % 11 = 1, LoginRequest.
  const size_t pick = static_cast<unsigned char>(data[0]) % std::size(kRecords);
  kRecords[pick](data.substr(1));
}

}  // namespace fuzz
