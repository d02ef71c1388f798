#pragma once
// The data directory's boundary. Its canonical form is the boundary: a path
// below it is inside when it leads inside (a link is judged by where it
// leads, core/beneath.hpp), and its key files never leave: they are known by
// device and inode, checked on the descriptor a command actually opened.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/beneath.hpp"

namespace lv {

// Answered (as an errno) for a key file where a command would read, copy,
// move, delete, send or replace one. No file call answers it.
inline constexpr int kKeyFile = EKEYREJECTED;

// The data directory's key files, readable by the user alone.
inline constexpr const char* kKeyFileNames[] = {"credentials.json", "lan-state.json"};

// Whether `name`, an entry directly in the data directory, is a key file or
// one of its temporaries and backups: a key file's stem followed by ".".
bool is_key_file_name(std::string_view name);

// The files the core keeps directly in the data directory and changes only
// through its own commands: the page's generic file commands leave them be.
inline constexpr const char* kCoreFileNames[] = {
    "account.json", "channel.json",  "history.json",   "library.json",       "migration.json",
    "settings.json", "webhooks.json", "lan-known.json", "lan-transfers.json",
};

// The locks the core keeps in the data directory besides those of its core
// and key files (".{name}.lock", core/file_lock.hpp): one window, one LAN
// inbox, one live page (its lock and the socket its holder is asked on).
inline constexpr const char* kCoreLockNames[] = {".window.lock", ".lan-inbox.lock", ".page.lock", ".page.sock"};

// Whether `name`, an entry directly in the data directory, is a core file
// or one of its temporaries and backups (a core file's stem followed by "."),
// key files included, or one of the locks the core keeps.
bool is_core_file_name(std::string_view name);

class DataRoot : public BeneathRoot {
 public:
  // Whether `st` (of an open descriptor) is a key file's: the device and
  // inode of an entry of the data directory whose name is a key file's.
  bool is_key(const struct stat& st) const;

  // Whether making or replacing `name` in `folder_fd` would touch a key
  // file: the folder is the data directory and the name a key file's, or
  // what the name holds now is one (a hard link).
  bool is_key_place(int folder_fd, const std::string& name) const;

  // Whether `name` in `folder_fd` is one of the core's own files: the folder
  // is the data directory (however it was reached) and the name a core
  // file's.
  bool is_core_place(int folder_fd, const std::string& name) const;

  // Whether `folder_fd` is the data directory itself, however it was
  // reached (a link, a bind mount): by device and inode.
  bool is_itself(int folder_fd) const;

  // Opens the regular file `relative` leads to for reading (resolve(), the
  // last link followed), without waiting on anything: a FIFO, a socket or a
  // device is refused before it is opened. Answers 0 or an errno:
  // kLeadsOutside, ENOENT, EISDIR, kNotRegularFile, kKeyFile (checked on
  // the open descriptor). `where` receives the resolution when given.
  int open_file(std::string_view relative, Fd& out, struct stat* st = nullptr, Resolved* where = nullptr) const;
  // The same for an absolute path (resolve_path()). With `own_name` a key
  // file is opened when `path` names it directly in the data directory:
  // its owner reading it.
  int open_file_path(const std::filesystem::path& path, Fd& out, struct stat* st = nullptr,
                     Resolved* where = nullptr, bool own_name = false) const;

 private:
  template <class ResolveFn>
  int open_resolved(ResolveFn resolve_fn, Fd& out, struct stat* st, Resolved* where,
                    const std::string& own_name) const;
};

}  // namespace lv
