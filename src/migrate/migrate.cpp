/*
 * Moves an old data directory that lies beside the current one into the current one's place, once.
 * migrate_data_dir first decides whether there is anything to do, clears the place, then renames
 * the old directory or, where that fails, copies it through a staging folder. After that the old
 * path is replaced in the JSON files and the marker that stops later runs is written last. A
 * failure before the new directory is in place puts back what was set aside; a failure with a
 * single JSON file is only recorded. migrate_at_start runs all this and logs the outcome.
 */
#include "migrate/migrate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "core/atomic_file.hpp"
#include "core/fd.hpp"
#include "core/json.hpp"
#include "platform/data_dir.hpp"
#include "store/log.hpp"
#include "store/paths.hpp"

namespace fs = std::filesystem;

namespace lv::migrate {

namespace {

// One of these as a regular file makes a directory count as holding data. A folder with only logs
// in it does not.
constexpr std::array<const char*, 7> kMarkerFiles = {"account.json", "history.json", "templates.json", "studio.json",
                                                    "graphs.json",  "tasks.json",   "channel.json"};

// Reads errno, so it must be called straight after the call that failed.
std::error_code last_error() { return {errno, std::generic_category()}; }

std::string path_text(const fs::path& p) { return to_utf8_lossy(p.string()); }

// Does not follow links, so a dangling link counts as existing. A path that cannot be looked at
// counts as missing.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

std::error_code rename_path(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

// Makes room for the new current directory: an empty folder is removed;
// anything else (a folder with logs in it, a link, a file) is moved aside
// under a name of its own and listed in `aside`.
std::error_code clear_current(const fs::path& current, std::vector<fs::path>& aside) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(current, ec);
  // Tested before `ec`, because a missing path may set the error code as well and is no failure
  // here.
  if (st.type() == fs::file_type::not_found) return {};
  if (ec) return ec;
  if (st.type() == fs::file_type::directory) {
    // rmdir removes a folder only when it is empty, so no look inside is needed beforehand.
    // ENOTEMPTY and EEXIST both mean that it has contents, which are then moved aside.
    if (::rmdir(current.c_str()) == 0) return {};
    if (errno != ENOTEMPTY && errno != EEXIST) return last_error();
  }
  const std::string stamp = ".pre-migrate-" + std::to_string(now_ms_u64());
  fs::path target = current;
  target += stamp;
  // A rename could replace what already has that name, so a free one is sought: ".pre-migrate-5",
  // then ".pre-migrate-5-1", ".pre-migrate-5-2" and so on.
  for (int n = 1; entry_exists(target); ++n) {
    target = current;
    target += stamp + "-" + std::to_string(n);
  }
  if (std::error_code err = rename_path(current, target)) return err;
  // Listed only once the move has succeeded, so `aside` never names a place that was not filled.
  aside.push_back(target);
  return {};
}

// After a failure before the new directory was in place: what was moved
// aside goes back, when its place is still free.
void restore_current(const fs::path& current, std::vector<fs::path>& aside) {
  if (aside.empty() || entry_exists(current)) return;
  // rename_path answers an empty error code on success. If the move back fails, the path stays
  // listed, and migrate_at_start logs where the contents are. The first item is the one moved
  // before anything else was tried.
  if (!rename_path(aside.front(), current)) aside.erase(aside.begin());
}

std::optional<std::string> read_whole(const fs::path& file, std::error_code& ec) {
  // O_NOFOLLOW makes a link fail to open, so a file swapped for a link after the walk is reported
  // and not read.
  const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    ec = last_error();
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read is no failure; the read is tried again.
      if (errno == EINTR) continue;
      ec = last_error();
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Replaces each occurrence of `from` that is directly followed by `slash`
// or by a double quote; answers the count.
std::size_t replace_paths(std::string& text, const std::string& from, const std::string& to,
                          const std::string& slash) {
  // `from` must not be empty, or the search would never advance. With from "/a/old", the text
  // "/a/old/x" is changed and "/a/old2/x" is kept, because "2" follows the match there.
  std::string out;
  std::size_t count = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    const std::size_t after = hit + from.size();
    const std::string_view rest = std::string_view(text).substr(after);
    out.append(text, pos, hit - pos);
    if (rest.starts_with(slash) || rest.starts_with('"')) {
      out += to;
      ++count;
    } else {
      out += from;
    }
    // The search goes on in the source text behind the match, so an inserted `to` that itself
    // contains `from` is not replaced again.
    pos = after;
  }
  // Nothing replaced: `text` is left as it was, and the caller skips writing the file.
  if (count == 0) return 0;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
  return count;
}

void rewrite_json_files(const fs::path& old_dir, const fs::path& current, MigrationReport& report) {
  // The files are searched as raw text, where a quote or backslash in a path stands escaped, so
  // both paths are escaped the same way first.
  const std::string from = json_escape(path_text(old_dir));
  const std::string to = json_escape(path_text(current));
  const std::string slash = json_escape("/");
  std::vector<fs::path> files;
  // The list is complete before the first write, so files made while writing do not turn up in the
  // walk.
  walk_json(current, files);
  for (const fs::path& file : files) {
    std::error_code ec;
    std::optional<std::string> text = read_whole(file, ec);
    if (!text) {
      report.errors.push_back("读取 " + path_text(file) + " 失败: " + ec.message());
      continue;
    }
    // A file that is not UTF-8 is left alone and not listed as an error.
    if (!is_valid_utf8(*text)) continue;
    const std::size_t count = replace_paths(*text, from, to, slash);
    if (count == 0) continue;
    try {
      // Parsed only to see that the new text is still valid JSON. If it throws, the file on disk
      // stays as it was and the loop goes on.
      parse_json_tracking_duplicates(*text);
    } catch (const std::exception&) {
      report.errors.push_back("改写后 JSON 无效，已跳过 " + path_text(file));
      continue;
    }
    AtomicWriteOptions options;
    options.clean_fixed_temp = true;
    if (auto err = write_file_atomic_checked(file, *text, options)) {
      report.errors.push_back((err->step == AtomicStep::Temp ? "写入临时文件失败: " : "覆盖 JSON 失败: ") +
                              err->ec.message());
      continue;
    }
    // Counted after the write, so the totals in the marker cover only files that were really
    // replaced.
    ++report.rewritten_files;
    report.rewritten_paths += count;
  }
}

// The failures of single files, in the log as they are: the line carries
// milliseconds and is not masked.
void log_rewrite_errors(const fs::path& current, const std::vector<std::string>& errors) {
  std::string line = std::to_string(now_ms_u64()) + " [warn] ";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    // Errors "a" and "b" make one line ending in "a; b".
    if (i > 0) line += "; ";
    line += errors[i];
  }
  line += '\n';
  append_log_line(current, line);
}

// Wrapped in an optional by copy_into_place, where an empty optional means success.
struct Failure {
  std::string text;
};

// Copies the old directory beside the current one and moves the copy into
// place; the old directory stays.
std::optional<Failure> copy_into_place(const fs::path& old_dir, const fs::path& current, std::vector<fs::path>& aside,
                                       const MigrateOptions::Step& copy_tree) {
  // After a trailing slash the suffix below would name an entry inside the directory, not one
  // beside it.
  if (!current.has_filename()) return Failure{"新数据目录没有名字"};
  // The copy grows under a name of its own and is renamed at the end, so a copy cut short never
  // stands in the current directory's place.
  fs::path staging = current;
  staging += ".tmp-migrate";
  std::error_code ec;
  if (entry_exists(staging)) {
    // copy_dir_all accepts an existing target and would mix the new files with those of an
    // interrupted run.
    fs::remove_all(staging, ec);
    if (ec) return Failure{"无法清掉中断的迁移目录: " + ec.message()};
  }
  if (std::error_code err = copy_tree ? copy_tree(old_dir, staging) : copy_dir_all(old_dir, staging)) {
    // Removes the partial copy. `err` still holds the first cause, whatever becomes of the
    // removal.
    fs::remove_all(staging, ec);
    return Failure{"复制老数据目录失败: " + err.message()};
  }
  // The place was cleared before the move was tried, but may have been filled again since. If it
  // now holds data it is left alone, and the rename onto a folder with contents fails.
  if (entry_exists(current) && !dir_has_data(current)) {
    if (std::error_code err = clear_current(current, aside)) return Failure{"无法清掉空的新目录: " + err.message()};
  }
  if (std::error_code err = rename_path(staging, current)) {
    fs::remove_all(staging, ec);
    return Failure{"无法把复制结果改名为新目录: " + err.message()};
  }
  return std::nullopt;
}

}  // namespace

bool dir_has_data(const fs::path& dir) {
  for (const char* name : kMarkerFiles) {
    // Links are followed, so a link to a regular file counts; a file that cannot be looked at does
    // not.
    std::error_code ec;
    if (fs::is_regular_file(dir / name, ec)) return true;
  }
  return false;
}

// Copies depth first and stops at the first error, leaving what was copied so far for the caller
// to remove. A folder already at `to` is accepted and files in it are overwritten.
std::error_code copy_dir_all(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  struct stat src {};
  if (::stat(from.c_str(), &src) != 0) return last_error();
  fs::create_directories(to.parent_path(), ec);
  if (ec) return ec;
  // Private until the contents are in; then the source folder's own bits.
  if (::mkdir(to.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  fs::directory_iterator it(from, ec);
  if (ec) return ec;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& entry = it->path();
    const fs::path target = to / entry.filename();
    std::error_code type_ec;
    const fs::file_status own = it->symlink_status(type_ec);
    if (!type_ec && own.type() == fs::file_type::directory) {
      if (std::error_code err = copy_dir_all(entry, target)) return err;
      continue;
    }
    if (!type_ec && own.type() == fs::file_type::symlink) {
      std::error_code target_ec;
      // A link to a regular file falls through to copy_file, which follows it: the copy holds the
      // contents and no link.
      if (!fs::is_regular_file(entry, target_ec)) {
        // A link to a folder (or to nothing) stays a link: a cycle or a
        // folder elsewhere is never walked into.
        const fs::path points_to = fs::read_symlink(entry, ec);
        if (ec) return ec;
        fs::create_symlink(points_to, target, ec);
        if (ec) return ec;
        continue;
      }
    } else if (!type_ec && own.type() != fs::file_type::regular) {
      continue;  // a pipe, socket or device holds no data to carry over
    }
    fs::copy_file(entry, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return ec;
  }
  // A failed increment sets `ec` and makes the iterator the end, so the loop stops as if finished;
  // only this test tells the two apart.
  if (ec) return ec;
  // Set last because a source folder without the write bit, 0555 say, would otherwise refuse its
  // own contents. The mask drops the file type bits.
  if (::chmod(to.c_str(), src.st_mode & 07777) != 0) return last_error();
  return {};
}

// Appends to `out` and calls itself for subfolders. Links are neither walked into nor listed, and
// a folder that cannot be opened is skipped without a word. The extension must be ".json" in lower
// case.
void walk_json(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    const fs::file_type type = it->symlink_status(type_ec).type();
    if (type_ec) continue;
    if (type == fs::file_type::directory) {
      walk_json(it->path(), out);
    } else if (type == fs::file_type::regular && it->path().extension() == ".json") {
      out.push_back(it->path());
    }
  }
}

std::string json_escape(std::string_view text) {
  const std::string quoted = dump_compact(json(std::string(text)));
  // The text is dumped as a JSON string and its outer quotes are cut off: a"b becomes a\"b.
  return quoted.substr(1, quoted.size() - 2);
}

std::string write_marker(const fs::path& current, const MigrationReport& report) {
  nlohmann::ordered_json doc;
  doc["from"] = report.from;
  doc["at"] = now_ms_u64();
  doc["mode"] = report.mode;
  doc["rewrittenFiles"] = report.rewritten_files;
  doc["rewrittenPaths"] = report.rewritten_paths;
  // `replace` puts U+FFFD for bad UTF-8, where the default handler would throw.
  const std::string bytes = doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (std::error_code ec = write_data_file_atomic(current / kMarkerName, bytes)) {
    // The answer is the error text; an empty one means the marker was written.
    return "写入 migration.json 失败: " + ec.message();
  }
  return "";
}

MigrationResult migrate_data_dir(const MigrateOptions& options) {
  MigrationResult result;
  const char* named = std::getenv("LUMAVESTA_DATA_DIR");
  // A data directory named by the environment is used as it stands, so nothing is migrated into
  // it.
  if (named != nullptr && *named != '\0') return result;
  fs::path current;
  try {
    current = app_data_dir_path();
  } catch (const std::exception&) {
    return result;
  }
  if (!current.has_parent_path()) return result;
  const fs::path old_dir = current.parent_path() / kOldDirName;
  if (old_dir == current) return result;
  std::error_code ec;
  if (!fs::is_directory(old_dir, ec)) return result;
  // The marker of an earlier run ends it here, even when a copy left the old directory standing.
  if (entry_exists(current / kMarkerName)) return result;
  if (dir_has_data(current)) {
    result.outcome = Outcome::CurrentHasData;
    return result;
  }

  // Only for failures before the new directory is in place, since it moves the set-aside contents
  // back there.
  auto fail = [&](std::string text) {
    restore_current(current, result.set_aside);
    result.outcome = Outcome::Failed;
    result.error = std::move(text);
    return result;
  };
  if (std::error_code err = clear_current(current, result.set_aside)) {
    return fail("无法清掉空的新目录: " + err.message());
  }
  MigrationReport& report = result.report;
  report.from = path_text(old_dir);
  // A rename fails between file systems, for one; any failure leads on to the copy, which leaves
  // the old directory where it is.
  const std::error_code moved = options.move_old ? options.move_old(old_dir, current) : rename_path(old_dir, current);
  if (!moved) {
    report.mode = "rename";
  } else {
    if (std::optional<Failure> f = copy_into_place(old_dir, current, result.set_aside, options.copy_tree)) return fail(f->text);
    report.mode = "copy";
  }

  // Runs on the files in their new place, because stored absolute paths still name the old
  // directory.
  rewrite_json_files(old_dir, current, report);
  if (!report.errors.empty()) log_rewrite_errors(current, report.errors);
  // The data is already in place here, so a marker that cannot be written is reported without
  // undoing the move.
  if (std::string marker_error = write_marker(current, report); !marker_error.empty()) {
    result.outcome = Outcome::Failed;
    result.error = std::move(marker_error);
    return result;
  }
  result.outcome = Outcome::Migrated;
  return result;
}

void migrate_at_start() {
  MigrationResult r;
  try {
    r = migrate_data_dir();
  } catch (const std::exception& e) {
    r.outcome = Outcome::Failed;
    r.error = e.what();
  }
  switch (r.outcome) {
    case Outcome::Migrated:
      write_app_log("info", "已从老数据目录迁移 mode=" + r.report.mode);
      break;
    case Outcome::CurrentHasData:
      write_app_log("warn", "新旧目录都有数据，未迁移");
      break;
    case Outcome::Failed:
      write_app_log("error", "数据目录迁移失败：" + r.error);
      break;
    case Outcome::Skipped:
      break;
  }
  // Done for every outcome: after a failure the list still names what could not be put back.
  for (const fs::path& p : r.set_aside) {
    write_app_log("warn", "迁移前新数据目录里原有的内容已移到 " + path_text(p));
  }
  // A write that was killed left its temporary: only a later write of the
  // same file would remove it otherwise.
  sweep_stale_temporaries();
}

}  // namespace lv::migrate
