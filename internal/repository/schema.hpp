#pragma once

#include <string>
#include <vector>

#include "pkg/context/context.hpp"
#include "pkg/context/task.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/pg/pool.hpp"

namespace repository {

struct ColumnDef {
  std::string name;
  std::string type;        // as written in DDL
  std::string storedType;  // as the catalog reports it (format_type)
  bool notNull = false;
  std::string defaultExpr;    // as written in DDL; empty: none
  std::string storedDefault;  // as the catalog reports it (pg_get_expr)
};

struct IndexDef {
  std::string name;
  bool unique = false;
  std::vector<std::string> columns;
  // The operator class of the last column, when not the default one.
  std::string lastOpclass = "";
};

struct ForeignKeyDef {
  std::string name;
  std::string column;
  std::string references;  // table whose id it names
};

struct TableDef {
  std::string name;
  std::vector<ColumnDef> columns;
  std::vector<ForeignKeyDef> foreignKeys;
  std::vector<IndexDef> indexes;
};

// The six tables in creation order: every referenced table before those that refer to it.
const std::vector<TableDef>& Tables();

// Creates the missing tables and widens the existing ones to their definitions: adds missing
// columns, foreign keys and indexes, aligns column types, NOT NULL and defaults, and drops
// nothing but the old store-wide unique index on order numbers. Runs in one transaction under
// an advisory lock, so concurrent starts do not race. Returns the number of changes made.
Task<Result<int>> Migrate(pg::Pool& db, const context::Context& ctx);

}  // namespace repository
