#pragma once
// Reading and writing whole files in tests.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>
#include <algorithm>

#include <sys/stat.h>

namespace lv::test {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes `bytes` to `p`, creating its folder first.
inline void spit(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The permission bits of `p` itself (a link is not followed); 0 when it
// cannot be read.
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The names in `dir`, sorted; empty when it does not exist.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Writes an executable script `name` into the folder `bin` (made when
// missing): a stand-in for a program the app starts, found through PATH.
inline std::filesystem::path stand_in_program(const std::filesystem::path& bin, const std::string& name,
                                              std::string_view script) {
  const std::filesystem::path p = bin / name;
  spit(p, script);
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  return p;
}

// Every entry below `root` with the bytes of each file ("<dir>" for a folder,
// "-> target" for a link, which is not followed), to show that nothing changed.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = e.path().lexically_relative(root).string();
    if (e.is_symlink()) {
      out[name] = "-> " + std::filesystem::read_symlink(e.path()).string();
    } else {
      out[name] = e.is_regular_file() ? slurp(e.path()) : "<dir>";
    }
  }
  return out;
}

}  // namespace lv::test
