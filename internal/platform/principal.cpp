#include "internal/platform/principal.hpp"

#include <array>

namespace platform {
namespace {

constexpr std::array<std::pair<Role, std::string_view>, 3> kRoleWords{
    {{Role::kOwner, "owner"}, {Role::kManager, "manager"}, {Role::kCashier, "cashier"}}};

}  // namespace

std::string_view RoleName(Role role) {
  for (const auto& [r, word] : kRoleWords) {
    if (r == role)
      return word;
  }
  return "";
}

std::optional<Role> ParseRole(std::string_view word) {
  for (const auto& [r, w] : kRoleWords) {
    if (w == word)
      return r;
  }
  return std::nullopt;
}

std::vector<std::string_view> Roles::Names() const {
  std::vector<std::string_view> out;
  for (const auto& [r, word] : kRoleWords) {
    if (Has(r))
      out.push_back(word);
  }
  return out;
}

}  // namespace platform
