#pragma once

#include "pkg/context/context.hpp"
#include "pkg/context/task.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/pg/pool.hpp"

// Databases made before numbered migrations were shaped at every start by comparing a declared
// schema with the catalog. Such a database may be older or partial; these bring it, once, to
// exactly the shape of migration 1, after which only numbered migrations change it.
namespace repository::adoption {

// Whether any table of those earlier builds exists in the current schema.
Task<Result<bool>> EarlierSchemaPresent(pg::Tx& tx, const context::Context& ctx);

// Creates the missing tables and widens the existing ones to migration 1's shape: adds missing
// columns, foreign keys and indexes, aligns column types, NOT NULL and defaults, and drops nothing
// but the old store-wide unique index on order numbers. Returns the number of changes made. The
// caller holds the migration lock and the transaction.
Task<Result<int>> AlignToInitialSchema(pg::Tx& tx, const context::Context& ctx);

}  // namespace repository::adoption
