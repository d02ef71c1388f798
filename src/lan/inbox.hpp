#pragma once
// Names of received files: cleaning an offered name, splitting it, and
// choosing a free name in the inbox. The part file a body grows in is
// created exclusively, and the finished file is moved without replacing
// anything, so uploads running at once never write over each other.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/fd.hpp"

namespace lv::lan {

inline constexpr const char* kPartSuffix = ".part";

// Whether `name`, an entry of the inbox, is a part file's: a dot, the name
// it will be moved to, ".part". A received file is never named so (its
// name never starts with a dot), so one a crash left is known for the
// app's own.
bool is_part_name(std::string_view name);

// A file name that is safe to create, never empty: the last path part,
// forbidden, control and bidirectional control characters as "_", white
// space and dots trimmed,
// ".." as "_", then cut to 180 bytes (by characters of the stem), and
// further, on character boundaries, so that it fits 255 bytes together
// with " (n)" and what a part file adds to it.
std::string sanitize_file_name(std::string_view name);

// Stem and extension (with its dot, or empty); a dot at the start does not
// begin an extension.
std::pair<std::string, std::string> split_name(std::string_view name);

// The names of the folder's entries; a part file also takes the name it
// will be moved to.
std::set<std::string> taken_names(const std::filesystem::path& folder);
std::set<std::string> taken_names_at(int folder_fd);

// The folder joined with the cleaned name, or "{stem} ({n}){ext}" for the
// first n of 2..9999 not taken, else the milliseconds of `now_ms` for n.
std::filesystem::path free_name(const std::filesystem::path& folder, std::string_view name,
                                const std::set<std::string>& taken, std::uint64_t now_ms);
std::filesystem::path unique_inbox_path(const std::filesystem::path& folder, std::string_view name);

// The part file of a final path, hidden in the same folder: a dot, the
// final name as text (invalid UTF-8 as U+FFFD) and ".part".
std::filesystem::path part_path_of(const std::filesystem::path& final_path);

// A part file created exclusively under a name no other holds, open for
// writing. Both names are in `folder`, held open: what is done with them
// goes through it, never through the path again.
struct ClaimedPart {
  std::shared_ptr<const Fd> folder;
  std::filesystem::path final_path;
  std::filesystem::path part_path;
  int fd = -1;
};
// In `folder` (its descriptor and its path). Throws std::system_error when
// the part file cannot be created.
ClaimedPart claim_inbox_name(std::shared_ptr<const Fd> folder, const std::filesystem::path& folder_path,
                             std::string_view name);
// The same in the folder `folder` names, opened here.
ClaimedPart claim_inbox_name(const std::filesystem::path& folder, std::string_view name);

// Moves the part file to its final path, or to the next free name for the
// offered `name` when that one was taken meanwhile; never replaces a file.
// The path it took. Throws std::system_error.
std::filesystem::path move_into_place(const ClaimedPart& claimed, std::string_view name);

// Removes the part file; a failure is ignored.
void remove_part(const ClaimedPart& claimed);

}  // namespace lv::lan
