#pragma once
// A migration: every project of a plan copied from the source account to the destination, one
// after another, each completed instead of copied again when the record of copies holds a copy
// of it that still exists, then checked; one project's failure never ends the migration.

#include <filesystem>
#include <string>
#include <vector>

#include "run.hpp"

namespace mirava::run {

// How one project of a migration ended.
struct MigrationRow {
  std::string name;
  std::string src_uid;
  std::string dest_uid;  // empty when no copy exists
  long long submissions_total = 0;
  long long submissions_copied = 0;
  long long files_total = 0;
  long long files_copied = 0;
  std::string check;  // the check's verdict, in words; empty when none was made
  // "complete", "incomplete", "skipped" or "failed"; with --dry-run what would be done.
  std::string state;
  std::string reason;  // why it was skipped or failed
};

struct Migration {
  std::vector<MigrationRow> rows;
  std::filesystem::path csv_path;
  std::filesystem::path json_path;
  // Every project that was not skipped is complete.
  bool every_project_complete() const;
};

// The projects of a plan: "all" (every project the source token may read, in the order of the
// project list) or the path of a file with one source project UID a line ("#" comments and
// blank lines ignored). `options` gives the configuration file (whose `asset_uid` members are not
// used), the jobs and the rest of a run's settings. With `dry_run` nothing is changed: each
// project's row says what would be done. Throws Failure when the migration cannot start and
// Interrupted when the cancel token stops it (the same command continues it).
Migration migrate(const RunOptions& options, const std::string& plan, bool dry_run);

// The end-of-migration table as the command line prints it.
std::string migration_table(const Migration& migration);

}  // namespace mirava::run
