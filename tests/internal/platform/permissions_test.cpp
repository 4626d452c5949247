// The permission table is printed in the README for people who run a store; it must say what
// the code does.
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/platform/permissions.hpp"

namespace {

using platform::Permission;
using platform::Role;

// The README's rows: "| `word` | what | ✓ | ✓ | |" by permission word, the three ticks in
// the order owner, manager, cashier.
std::map<std::string, std::string> ReadmeRows() {
  // The build has to define KOVALTA_SOURCE_DIR. If the file cannot be opened the map stays empty,
  // and the table test then fails on every permission.
  std::ifstream file(std::string(KOVALTA_SOURCE_DIR) + "/README.md");
  std::stringstream text;
  text << file.rdbuf();
  std::map<std::string, std::string> rows;
  std::string line;
  bool in_table = false;
  while (std::getline(text, line)) {
    // Each second-level heading switches the table on or off. A "### " heading does not match this
    // prefix, so subsections stay inside the section.
    if (line.starts_with("## "))
      in_table = line == "## People, roles and permissions";
    if (!in_table || !line.starts_with("| `"))
      continue;
    // The word starts at index 3, after the bar, the space and the backtick.
    const size_t end = line.find('`', 3);
    std::string ticks;
    // The last three cells, before the closing bar.
    size_t at = line.rfind('|');
    // Walks from right to left, so the text of the description cell does not matter, and puts each
    // tick in front to restore the order. Cells of ✓, ✓ and blank give "xx-".
    for (int cell = 0; cell < 3; ++cell) {
      const size_t bar = line.rfind('|', at - 1);
      const std::string content = line.substr(bar + 1, at - bar - 1);
      ticks.insert(ticks.begin(), content.find("✓") != std::string::npos ? 'x' : '-');
      at = bar;
    }
    rows.emplace(line.substr(3, end - 3), ticks);
  }
  return rows;
}

TEST(PermissionTable, TheReadmeSaysWhatEachRoleHolds) {
  const auto rows = ReadmeRows();
  size_t described = 0;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<Permission>>([&](auto d) {
    const std::string word(platform::PermissionName(d.value));
    const auto row = rows.find(word);
    // Inside the lambda a failed ASSERT leaves only this call, so the remaining permissions are
    // still checked.
    ASSERT_NE(row, rows.end()) << word << " is missing from the README's table";
    std::string ticks;
    for (Role role : {Role::kOwner, Role::kManager, Role::kCashier})
      ticks += platform::RolesOf(d.value).Has(role) ? 'x' : '-';
    EXPECT_EQ(row->second, ticks) << word << " (owner, manager, cashier)";
    ++described;
  });
  // Every permission was looked up above, so a larger row count can only mean extra words in the
  // README.
  EXPECT_EQ(rows.size(), described) << "the README names a permission the code has not";
}

TEST(PermissionTable, AnOwnerHoldsEveryPermissionAndACallerWithoutAStoreOnlyTheirAccount) {
  const platform::Principal owner{
      .user_id = "u", .store_id = "s", .role = Role::kOwner, .family_id = "f"};
  const platform::Principal storeless{
      .user_id = "u", .store_id = "", .role = std::nullopt, .family_id = "f"};
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<Permission>>([&](auto d) {
    EXPECT_TRUE(platform::Allows(owner, d.value)) << platform::PermissionName(d.value);
    // Compares both ways: kAccount must be allowed and every other permission refused.
    EXPECT_EQ(platform::Allows(storeless, d.value), d.value == Permission::kAccount)
        << platform::PermissionName(d.value);
  });
}

}  // namespace
