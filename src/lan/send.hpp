#pragma once
// The sending side of LAN transfers: the items of lan_send made into files
// ready to offer, the offer to one peer, the uploads one after another, and
// the cancel of a send.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bridge/record.hpp"
#include "lan/runtime.hpp"

namespace lv::lan {

inline constexpr std::size_t kMaxSendFiles = 10;
inline constexpr std::uint64_t kMaxSendFileBytes = 2'147'483'648ULL;
inline constexpr const char* kSendBusyText = "正在发送，请稍候";
inline constexpr const char* kPeerGoneText = "对方已经离开";
inline constexpr const char* kTooManyFilesText = "一次最多 10 个文件";
inline constexpr const char* kTooLargeText = "超过 2 GB，请拆开再发";
inline constexpr const char* kRejectedText = "对方没有收下";
inline constexpr const char* kBusyPeerText = "对方正忙，稍后再发";
inline constexpr const char* kCancelledText = "已取消";
inline constexpr const char* kHttpOnlyPeerText = "对方只开了 HTTP，这台电脑只用 HTTPS 传";

// One item of lan_send: a local file (`Path`) or a text snippet (`Text`).
struct LanSendFile {
  bool is_text = false;
  std::string path;  // Path
  std::string name;
  std::optional<std::string> mime;  // Path
  std::string text;                 // Text
};

// Reads the items, each as `Path` first and `Text` second. Throws
// ReadError ("data did not match any variant of untagged enum
// LanSendFile" for an item that fits neither).
std::vector<LanSendFile> read_send_files(const json& value);

struct PreparedFile {
  std::string id;
  std::filesystem::path path;
  std::string name;
  std::string mime;
  std::uint64_t size = 0;
};

// The items as files ready to offer, in order; texts are written into
// lan-outbox. Blocking. Throws CommandError with the first item's failure.
std::vector<PreparedFile> prepare_local_files(const std::vector<LanSendFile>& items);

// The MIME type of a name's extension, "application/octet-stream" when it
// has none the table knows.
std::string guess_mime(std::string_view path);

// Seconds one upload of `size` bytes may take: 60 plus one per full
// 80,000 bytes, at most 21,600 in all.
std::uint64_t upload_timeout_seconds(std::uint64_t size);

// An upload answered with another status than 2xx fails with this text:
// "upload", the status and its reason ("upload 403 Forbidden").
std::string upload_answer_text(unsigned status);

// The commands' bodies.
asio::awaitable<json> lan_send(std::string peer_id, std::vector<LanSendFile> items, std::optional<std::string> pin);
asio::awaitable<json> lan_cancel(std::string session_id);

}  // namespace lv::lan
