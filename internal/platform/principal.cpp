/*
 * Lists the roles a set admits by walking the described enumerators, so the order follows their
 * declaration.
 */
#include "internal/platform/principal.hpp"

namespace platform {

std::vector<std::string_view> Roles::Names() const {
  std::vector<std::string_view> out;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<Role>>([&](auto d) {
    if (Has(d.value))
      out.push_back(RoleName(d.value));
  });
  return out;
}

}  // namespace platform
