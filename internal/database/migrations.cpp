/*
 * Applies numbered SQL migrations in one PostgreSQL transaction and records each in a ledger
 * table. Migrate opens the transaction, lets Runner work in it, and commits or rolls back by the
 * result. Runner checks the numbering, takes the lock, reads the ledger, adopts an older schema if
 * the ledger is empty, compares history with the given migrations, and then runs those not
 * recorded. The lock must come before the ledger is read, or two starts could both see the same
 * migration as pending.
 */
#include "internal/database/migrations.hpp"

#include <cstdio>
#include <map>

#include "internal/database/adopt.hpp"
#include "pkg/digest/digest.hpp"

namespace repository {
namespace {

// The key is the one the builds before numbered migrations took, so an old and a new process
// starting together on one database still take turns.
constexpr std::string_view kLock = R"(
SELECT pg_advisory_xact_lock(7301949521))";

// IF NOT EXISTS matters because Run also gets here when the table exists but holds no rows.
constexpr std::string_view kCreateLedger = R"(
CREATE TABLE IF NOT EXISTS schema_migrations (
  version integer PRIMARY KEY,
  name text NOT NULL,
  -- SHA-256 of the file's text: an applied migration edited afterwards is refused at start.
  checksum text NOT NULL,
  -- Recorded for a database that already had this shape, not run (version 1 only).
  adopted boolean NOT NULL DEFAULT false,
  applied_at timestamptz NOT NULL DEFAULT now()
))";

// "0001_initial_schema".
std::string Label(int version, std::string_view name) {
  // Four digits is a minimum, not a limit: 7 gives 0007 and 12345 stays whole. The longest int
  // takes 11 characters, so 16 bytes are enough.
  char number[16];
  std::snprintf(number, sizeof number, "%04d", version);
  return std::string(number) + "_" + std::string(name);
}

// The text is hashed as given, so even a changed space or line ending in a file makes a different
// checksum.
std::string Checksum(std::string_view text) {
  return digest::Sha256Hex(text);
}

// One ledger row without its version, which is the key of the map that holds it.
struct Recorded {
  std::string name;
  std::string checksum;
};

class Runner {
 public:
  Runner(pg::Tx& tx, const context::Context& ctx, std::span<const Migration> migrations)
      : tx_(tx), ctx_(ctx), migrations_(migrations) {}

  Task<Result<MigrationReport>> Run() {
    // Comes first because later steps rely on it: adoption takes the front element as version 1,
    // and Compare finds version v at index v - 1.
    if (auto r = CheckNumbering(); !r)
      co_return Fail(r.error());
    // Everything below reads the database as it is once no other start is migrating it.
    if (auto r = co_await tx_.Exec(ctx_, kLock); !r)
      co_return Fail(r.error());
    // Kept to compare with the id after each script.
    auto xid = co_await TransactionId();
    if (!xid)
      co_return Fail(xid.error());
    auto recorded = co_await ReadLedger();
    if (!recorded)
      co_return Fail(recorded.error());

    MigrationReport report;
    // Empty means either no ledger table or one without rows. Adoption is considered only then;
    // any recorded version rules it out.
    if (recorded->empty()) {
      if (auto r = co_await tx_.Exec(ctx_, kCreateLedger); !r)
        co_return Fail(r.error());
      auto earlier = co_await adoption::EarlierSchemaPresent(tx_, ctx_);
      if (!earlier)
        co_return Fail(earlier.error());
      if (*earlier) {
        auto changes = co_await adoption::AlignToInitialSchema(tx_, ctx_);
        if (!changes)
          co_return FailWrap("adopting the existing schema", changes.error());
        // Version 1 is entered in the ledger and in the map read earlier. Without the map entry
        // the loop below would run its script against tables that already exist.
        const Migration& first = migrations_.front();
        if (auto r = co_await Record(first, true); !r)
          co_return Fail(r.error());
        (*recorded)[first.version] = Recorded{std::string(first.name), Checksum(first.sql)};
        report.adopted = true;
        report.adoption_changes = *changes;
      }
    }
    if (auto r = Compare(*recorded); !r)
      co_return Fail(r.error());

    for (const Migration& m : migrations_) {
      if (recorded->count(m.version))
        continue;
      if (auto r = co_await tx_.Script(ctx_, m.sql); !r)
        co_return FailWrap("migration " + Label(m), r.error());
      // A file containing COMMIT leaves this query in another transaction, so the id differs, say
      // 813 after 812, and the run stops before recording.
      auto still = co_await TransactionId();
      if (!still)
        co_return FailWrap("migration " + Label(m), still.error());
      if (*still != *xid) {
        co_return Fail("migration " + Label(m) +
                       " ended the migration transaction (COMMIT or ROLLBACK in the file); "
                       "what it committed stays, and it was not recorded");
      }
      // Written in the same transaction as the script's changes, so the two are committed or
      // rolled back together.
      if (auto r = co_await Record(m, false); !r)
        co_return Fail(r.error());
      // The copy holds string views, so the report is valid only as long as the caller's migration
      // texts are.
      report.applied.push_back(m);
    }
    co_return report;
  }

 private:
  // Position decides the expected version: with 1, 2, 4 the check fails at index 2, which must
  // hold 3.
  Result<> CheckNumbering() const {
    if (migrations_.empty())
      return Fail(std::string("no migrations to apply"));
    for (size_t i = 0; i < migrations_.size(); ++i) {
      if (migrations_[i].version != static_cast<int>(i) + 1) {
        return Fail("migration " + Label(migrations_[i]) + " is out of sequence: versions run 1, " +
                    "2, 3, ... without gaps or repeats");
      }
    }
    return {};
  }

  // A migration file may end the transaction it runs in; a new transaction id afterwards shows it.
  Task<Result<std::string>> TransactionId() {
    // The function assigns an id if the transaction has none yet and returns the same one until it
    // ends.
    auto rows = co_await tx_.Exec(ctx_, R"(
SELECT pg_current_xact_id()::text)");
    if (!rows)
      co_return Fail(rows.error());
    co_return std::string(rows->Text(0, 0));
  }

  // What schema_migrations holds, by version; nothing when it does not exist yet.
  Task<Result<std::map<int, Recorded>>> ReadLedger() {
    std::map<int, Recorded> recorded;
    // to_regclass gives null for a missing table. Selecting from it directly would raise an error,
    // and in PostgreSQL that aborts the whole transaction.
    auto exists = co_await tx_.Exec(ctx_, R"(
SELECT to_regclass('schema_migrations') IS NOT NULL)");
    if (!exists)
      co_return Fail(exists.error());
    if (!exists->Bool(0, 0))
      co_return recorded;
    auto rows = co_await tx_.Exec(ctx_, R"(
SELECT version, name, checksum
FROM schema_migrations
ORDER BY version)");
    if (!rows)
      co_return Fail(rows.error());
    for (int r = 0; r < rows->Size(); ++r) {
      recorded[static_cast<int>(rows->Int(r, 0))] =
          Recorded{std::string(rows->Text(r, 1)), std::string(rows->Text(r, 2))};
    }
    co_return recorded;
  }

  // The database's history must be a prefix of this build's migrations, unchanged.
  Result<> Compare(const std::map<int, Recorded>& recorded) const {
    const int known = static_cast<int>(migrations_.size());
    for (const auto& [version, rec] : recorded) {
      // This check also keeps the index below in range. With three migrations known, a recorded
      // version 4 is refused here.
      if (version < 1 || version > known) {
        return Fail("the database has migration " + Label(version, rec.name) +
                    ", which this build does not have: a newer build migrated it");
      }
      const Migration& m = migrations_[static_cast<size_t>(version - 1)];
      if (rec.name != m.name) {
        return Fail("migration " + Label(version, rec.name) + " was applied, but this build's " +
                    "migration " + std::to_string(version) + " is " + Label(m));
      }
      if (rec.checksum != Checksum(m.sql)) {
        return Fail("migration " + Label(m) +
                    " was edited after it was applied (checksum recorded " + rec.checksum +
                    ", this build's " + Checksum(m.sql) +
                    "): put the change in a new migration and restore the file");
      }
    }
    // Looks for holes below the highest recorded version. With three migrations, a ledger of 1 and
    // 3 is refused because of 2, while 1 and 2 pass and 3 is simply pending. The guard is needed
    // because an empty map has no last element.
    if (!recorded.empty()) {
      const int last = recorded.rbegin()->first;
      for (const Migration& m : migrations_) {
        if (m.version < last && !recorded.count(m.version)) {
          return Fail("migration " + Label(m) + " was never applied, yet later ones were");
        }
      }
    }
    return {};
  }

  // applied_at is left to the column's default. A version already present breaks the primary key
  // and comes back as an error.
  Task<Result<>> Record(const Migration& m, bool adopted) {
    auto r = co_await tx_.Exec(ctx_, R"(
INSERT INTO schema_migrations (version, name, checksum, adopted)
VALUES ($1, $2, $3, $4))",
                               pg::Args(m.version, m.name, Checksum(m.sql), adopted));
    if (!r)
      co_return FailWrap("recording migration " + Label(m), r.error());
    co_return Result<>{};
  }

  pg::Tx& tx_;
  const context::Context& ctx_;
  // A view, not a copy: the array behind it must outlive the run.
  std::span<const Migration> migrations_;
};

}  // namespace

std::string Label(const Migration& m) {
  return Label(m.version, m.name);
}

// Once the transaction is open, exactly one of Rollback and Commit is called on it.
Task<Result<MigrationReport>> Migrate(pg::Pool& db, const context::Context& ctx,
                                      std::span<const Migration> migrations) {
  auto tx = co_await db.Begin(ctx);
  if (!tx)
    co_return Fail(tx.error());
  Runner runner(*tx, ctx, migrations);
  auto report = co_await runner.Run();
  if (!report) {
    // The migration's failure is the one to report; a rollback that fails leaves the connection
    // to be closed, and the server rolls back on its own.
    [[maybe_unused]] auto rolled_back = co_await tx->Rollback(ctx);
    co_return Fail(report.error());
  }
  // If the commit fails, the caller gets that error and no report, even though the scripts
  // themselves ran.
  if (auto r = co_await tx->Commit(ctx); !r)
    co_return Fail(r.error());
  co_return std::move(*report);
}

}  // namespace repository
