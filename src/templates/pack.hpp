#pragma once
// Template packs: the zip a template travels in to and from the market.
// "pack.json" holds the pack; "assets/…" its files.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/record.hpp"
#include "core/json.hpp"

namespace lv::market {

inline constexpr std::uint64_t kZipMaxBytes = 83'886'080;    // 80 MiB
inline constexpr std::uint64_t kEntryMaxBytes = 20'971'520;  // 20 MiB
inline constexpr std::size_t kMaxAssets = 40;
inline constexpr const char* kInboxDir = "template-inbox";
inline constexpr const char* kFilesDir = "template-files";
inline constexpr const char* kZipTooLarge = "压缩包不能超过 80MB";
inline constexpr const char* kEntryTooLarge = "单个文件不能超过 20MB";
inline constexpr const char* kTooManyAssets = "素材不能超过 40 个";

// One file to pack, as the page names it.
struct ExportFile {
  std::string id;
  std::string path;
  std::string zip_path;

  static constexpr const char* record_name = "ExportFile";
  static ExportFile read(RecordReader& r);
};

// "pack.json" (compact), then each file under "assets/", in order; only
// regular files inside the data directory's "template-files" are packed.
// Throws CommandError with the texts of a template submission.
std::string zip_pack(const json& pack, const std::vector<ExportFile>& files);

// Unpacks a downloaded pack into the folder `folder_fd` (created, empty),
// whose path is `folder`: answers {"pack", "files": [{"zipPath", "path"}…]}.
// Throws CommandError.
ordered_json unpack(std::string_view zip_bytes, int folder_fd, const std::filesystem::path& folder);

}  // namespace lv::market
