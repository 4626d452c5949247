#pragma once

#include <string>
#include <string_view>

#include "internal/core/domain/models.hpp"
#include "pkg/pg/rows.hpp"

namespace repository {

// The product columns as a select list, qualified by alias when given, and the record read from
// them starting at column c0. Order reads join products with these.
std::string ProductColumns(std::string_view alias);
domain::Product ReadProduct(const pg::Rows& r, int row, int c0);

}  // namespace repository
