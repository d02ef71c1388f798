#pragma once
// Local files for the page (generated images, references, library files):
// only below the application data directory and the roots added to the
// asset scope, never the core's secret files, with byte ranges for media.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/fd.hpp"

namespace lv {
class AppContext;
}

namespace lv::shell {

struct AssetAnswer {
  int status = 404;                  // 200, 206, 403, 404 or 416
  std::filesystem::path file;        // set for 200 and 206
  std::shared_ptr<Fd> fd;            // the file, open: serve it from here, never by `file`
  std::uint64_t offset = 0;          // first byte to send
  std::uint64_t length = 0;          // bytes to send
  std::uint64_t total = 0;           // size of the whole file
  std::string mime;
  std::string content_range;         // for 206 and 416
};

// `encoded_path` is the percent-encoded absolute path from the request URL;
// `range` the Range header when the request had one.
AssetAnswer resolve_asset(AppContext& ctx, std::string_view encoded_path,
                          std::optional<std::string_view> range);

// Parses a single "bytes=" range against a file of `total` bytes. Returns
// false for a syntactically invalid or multi-range header (serve the whole
// file); sets `unsatisfiable` when the range lies beyond the end.
bool parse_byte_range(std::string_view header, std::uint64_t total, std::uint64_t& first,
                      std::uint64_t& last, bool& unsatisfiable);

}  // namespace lv::shell
