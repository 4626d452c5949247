#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/record/words.hpp"

// Who is calling: the signed-in user, the store their token acts for and their role there. The
// token check makes one; a signed-in route receives it as a value, never from a keyed map.
namespace platform {

// A member's role in a store. An owner may do everything; managers and cashiers what each route
// allows them.
enum class Role : uint8_t { kOwner, kManager, kCashier };
BOOST_DESCRIBE_ENUM(Role, kOwner, kManager, kCashier)

// "owner", "manager", "cashier": the words of the database and of the API document.
inline std::string_view RoleName(Role role) {
  return record::WordOf(role);
}
inline std::optional<Role> ParseRole(std::string_view word) {
  return record::FromWord<Role>(word);
}

// The roles a route admits.
class Roles {
 public:
  constexpr Roles(std::initializer_list<Role> roles) {
    for (Role r : roles)
      bits_ |= Bit(r);
  }
  [[nodiscard]] constexpr bool Has(Role role) const { return (bits_ & Bit(role)) != 0; }
  // The role words, in the enum's order.
  [[nodiscard]] std::vector<std::string_view> Names() const;

 private:
  static constexpr uint8_t Bit(Role r) { return static_cast<uint8_t>(1U << static_cast<int>(r)); }
  uint8_t bits_ = 0;
};

// Every member of the store.
inline constexpr Roles kAnyMember{Role::kOwner, Role::kManager, Role::kCashier};
// What changes the store itself (its settings, its currency): its owner only.
inline constexpr Roles kOwnerOnly{Role::kOwner};

struct Principal {
  std::string user_id;
  // The store the token acts for; empty while the user has set up none.
  std::string store_id;
  // The user's role in that store; none without a store.
  std::optional<Role> role;
  // The session the token belongs to (its token family, "fam"); empty for a token from before
  // families.
  std::string family_id;

  [[nodiscard]] bool HasStore() const { return !store_id.empty(); }
};

}  // namespace platform
