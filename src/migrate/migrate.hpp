#pragma once
// Moving the data directory of the app's earlier name ("com.local.veltrano",
// beside the current one) into place, once, while the current one holds no
// data; the absolute paths below the old directory that the JSON files hold
// are rewritten to the new one. migration.json records that it was done.
//
// Nothing the user had is deleted: a current directory that is in the way
// and not empty is moved aside, and moved back when the migration fails
// before the new one is in place. Links to directories are never followed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace lv::migrate {

inline constexpr const char* kOldDirName = "com.local.veltrano";
inline constexpr const char* kMarkerName = "migration.json";

struct MigrationReport {
  std::string from;  // the old directory
  std::string mode;  // "rename" or "copy"
  std::vector<std::string> errors;  // one per JSON file that was not rewritten
  std::uint64_t rewritten_files = 0;
  std::uint64_t rewritten_paths = 0;
};

enum class Outcome {
  Skipped,
  CurrentHasData,  // both directories exist and the current one holds data
  Migrated,
  Failed,
};

struct MigrationResult {
  Outcome outcome = Outcome::Skipped;
  MigrationReport report;  // when migrated
  std::string error;       // when failed
  // Where what stood in the current directory's place was moved, when it is
  // still there.
  std::vector<std::filesystem::path> set_aside;
};

// True when one of the seven marker files is a regular file in `dir`.
bool dir_has_data(const std::filesystem::path& dir);

// Copies the tree `from` to `to` (created with its parents). Files and
// links to files are copied as files, links to anything else are made
// again as links, sockets and pipes are left out. The first error ends it.
std::error_code copy_dir_all(const std::filesystem::path& from, const std::filesystem::path& to);

// Appends every regular file below `dir` whose extension is exactly "json",
// depth first in the order the system lists them. Links are not followed;
// unreadable folders are skipped.
void walk_json(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);

// `text` as it stands inside a JSON string, without the quotes ("/" is not
// escaped).
std::string json_escape(std::string_view text);

// Writes migration.json into `current`; the error text
// "写入 migration.json 失败: {}" on failure, else empty.
std::string write_marker(const std::filesystem::path& current, const MigrationReport& report);

// Seams for tests, which make a step fail: moving the old directory into
// place (a rename; its failure takes the copy path) and copy_dir_all.
struct MigrateOptions {
  using Step = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;
  Step move_old;
  Step copy_tree;
};

// The migration for the data directory of this process. Skipped when
// LUMAVESTA_DATA_DIR names the directory: one named on purpose is never
// replaced.
MigrationResult migrate_data_dir(const MigrateOptions& options = {});

// The set-up step's part, run by every door before it answers a command:
// migrates and logs the outcome, then sweeps the data directory's stale
// temporaries (sweep_stale_temporaries). Never fails.
void migrate_at_start();

}  // namespace lv::migrate
