/*
 * Classifies paths by what stands on disk now and returns the result as JSON or as kept and
 * refused lists. One helper, kind_of, judges for both path_info and sort_dropped_paths, so links
 * and missing files are treated alike in each. Nothing is cached, so an answer can be out of date
 * as soon as it is given.
 */
#include "shell/common/door_commands.hpp"

#include <filesystem>

#include "base/text.hpp"

namespace lv::shell {

namespace fs = std::filesystem;

Args door_args(const std::string& cmd, const json& args) {
  return Args(cmd, ParsedJson{args, nullptr}, nullptr);
}

namespace {

// Follows links, so a link to a folder is "dir". A failed lookup, such as a denied parent folder,
// also ends as "none".
const char* kind_of(const fs::path& p) {
  std::error_code ec;
  fs::file_status st = fs::status(p, ec);
  if (ec || !fs::exists(st)) return "none";
  if (fs::is_regular_file(st)) return "file";
  if (fs::is_directory(st)) return "dir";
  return "other";
}

}  // namespace

json path_info(std::string_view raw) {
  if (raw.find('\0') != std::string_view::npos) throw CommandError("路径无效");
  std::string path(trim_unicode(raw));
  bool absolute = !path.empty() && path.front() == '/';
  json out = {{"path", path}, {"absolute", absolute}, {"kind", "none"}, {"parentIsDir", false}};
  // A relative path would be looked up from the process's working directory, so it keeps "none"
  // and false without touching the disk.
  if (!absolute) return out;
  fs::path p(path);
  out["kind"] = kind_of(p);
  // "/a/b/" names the folder b; its parent is /a.
  fs::path parent = p.has_filename() ? p.parent_path() : p.parent_path().parent_path();
  out["parentIsDir"] = std::string_view(kind_of(parent)) == "dir";
  return out;
}

DroppedPaths sort_dropped_paths(const std::vector<std::string>& paths) {
  DroppedPaths out;
  for (const auto& raw : paths) {
    fs::path p(raw);
    std::string_view kind = kind_of(p);
    if (kind == "file") {
      out.files.push_back(raw);
      continue;
    }
    // "/a/b/" names b.
    fs::path name = p.has_filename() ? p.filename() : p.parent_path().filename();
    // Only the displayed name is made valid UTF-8; kept paths stay byte for byte as given.
    out.refused.push_back({{"name", to_utf8_lossy(name.string())},
                           {"reason", kind == "dir" ? "folder" : kind == "other" ? "special" : "missing"}});
  }
  return out;
}

bool handle_common_door_command(const std::string& cmd, const json& args, Reply& reply) {
  // The reply is untouched here, so the caller can still pass the command on.
  if (cmd != "path_info") return false;
  try {
    reply.resolve(path_info(door_args(cmd, args).text("path")));
  } catch (const CommandError& e) {
    reply.reject(e.what());
  }
  return true;
}

}  // namespace lv::shell
