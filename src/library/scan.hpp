#pragma once
// Reading one library folder: each entry as the canonical path it stands
// for, links resolved and those leading out of the library (or nowhere)
// passed over.
#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "library/beneath.hpp"
#include "library/paths.hpp"

namespace lv::library {

struct ScannedEntry {
  std::string name;      // the canonical entry's name (a link's target's)
  std::string relative;  // its relative path
  fs::path path;         // its canonical path
  bool folder = false;
  bool linked = false;   // reached through a link
  bool has_status = false;
  bool passed_over = false;  // leads out of the library or nowhere
  struct stat st {};
};

class FolderReader {
 public:
  // Opens canonical folder `dir` (relative path `relative`) for reading;
  // throws the system error text.
  FolderReader(const RootDir& root, const fs::path& dir, std::string relative);
  ~FolderReader();
  FolderReader(const FolderReader&) = delete;
  FolderReader& operator=(const FolderReader&) = delete;

  // The next entry, with `passed_over` set when it leads out of the
  // library or nowhere; false at the end. Throws the system error text when
  // the folder cannot be read.
  bool next(ScannedEntry& e);

  // Cheaper, for long folders: the next entry's name on disk and its type
  // (a DT_ value) without building an entry; false at the end. Throws like
  // next(). `entry(name, type, e)` then builds what next() would have.
  bool next_raw(std::string_view& name, unsigned char& type);
  void entry(std::string_view name, unsigned char type, ScannedEntry& e);

  // Whether the entry `raw` (a folder's name on disk) is the data
  // directory, which a library rooted above it passes over.
  bool is_data_dir(std::string_view raw) const;

  // Fills e.st. False when the entry went away meanwhile (pass it over);
  // throws the system error text when a link's target cannot be looked at.
  bool status(ScannedEntry& e);

  // The node of an entry with its status.
  LibraryNode node(const ScannedEntry& e) const;

 private:
  bool resolve_link(ScannedEntry& e, const std::string& entry_name);

  const RootDir& root_;
  fs::path dir_;
  std::string relative_;
  std::string display_;
  DIR* stream_ = nullptr;
};

// The node of canonical `path` inside the root (its status taken without
// following any link); throws the system error text.
LibraryNode node_from(const RootDir& root, const fs::path& path);

}  // namespace lv::library
