#pragma once
// download_to_local (a remote image into outputs/, named by its real type)
// and image_overwrite (edited contents over an existing image file).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace lv {

class Dispatcher;
class HttpClient;
class Runtime;

// The type of image contents by their leading bytes, as each command sees
// it: downloads know "jpg", "png" (4 bytes suffice), "gif" and "webp";
// overwrites know "jpeg", "png" (all 8 bytes) and "webp".
std::optional<std::string> download_image_type(std::string_view head);
std::optional<std::string> overwrite_image_type(std::string_view head);

// The stored name of a download of type `type` (see download_image_type)
// suggested as `suggested`.
std::string download_file_name(std::string_view suggested, const std::optional<std::string>& type);

struct DownloadLimits {
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};  // whole exchange
  std::uint64_t max_bytes = std::uint64_t{1} << 30;
};

// The body of download_to_local: fetches `url` with `client`, streaming the
// body to a temporary in outputs/, and answers the stored file's path.
// Throws CommandError with the command's texts.
boost::asio::awaitable<std::string> download_to_outputs(Runtime& rt, HttpClient& client,
                                                        std::string url, std::string suggested,
                                                        DownloadLimits limits = {});

// The file work of image_overwrite (blocking). Throws CommandError.
void overwrite_image_file(const std::string& raw_path, const std::string& contents_base64);

// download_to_local, image_overwrite (both tasks).
void register_download_commands(Dispatcher& d);

}  // namespace lv
