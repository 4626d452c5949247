#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/context/context.hpp"
#include "pkg/context/task.hpp"
#include "pkg/errors/error.hpp"
#include "pkg/pg/pool.hpp"

namespace repository {

// One forward-only schema change: the file migrations/NNNN_name.sql. Once applied anywhere it is
// never edited; a correction is a new migration.
struct Migration {
  int version;
  std::string_view name;
  std::string_view sql;
};

// This build's migrations, versions 1, 2, 3, ... in order, embedded at build time.
std::span<const Migration> EmbeddedMigrations();

// How messages name a migration: "0001_initial_schema".
std::string Label(const Migration& m);

struct MigrationReport {
  // The database came from a build before numbered migrations: it was aligned to migration 1's
  // shape with adoptionChanges statements and recorded as version 1 without running it.
  bool adopted = false;
  int adoption_changes = 0;
  // The migrations this call ran, in order.
  std::vector<Migration> applied;
};

// Brings the database up to the last of migrations: runs every one not yet recorded in
// schema_migrations, in order, and records it. An empty database gets them all; one made before
// numbered migrations is adopted first (see adoption::AlignToInitialSchema). All of it is one
// transaction under an advisory lock, so concurrent starts do not race and a failure leaves
// nothing behind. Refuses a database whose applied migrations differ from these: one edited
// after it was applied, one this build does not know, or one skipped over.
Task<Result<MigrationReport>> Migrate(pg::Pool& db, const context::Context& ctx,
                                      std::span<const Migration> migrations = EmbeddedMigrations());

}  // namespace repository
