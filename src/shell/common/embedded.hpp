#pragma once
// The front end's files, compiled into the executable at build time.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lv::shell {

struct EmbeddedFile {
  const char* path;  // "/index.html", "/assets/index-abc.js"
  std::string_view data;  // as stored: the file, or its Brotli stream
  bool brotli;
  std::size_t size;  // the file's own size
};

const std::vector<EmbeddedFile>& embedded_files();

// The file for a request path ("/" means "/index.html"), as stored, or nullptr.
const EmbeddedFile* find_embedded(std::string_view path);

// The file's own bytes: `data` itself, or its Brotli stream decoded into a new
// string (nothing is kept: the caller's copy is the only one).
std::string embedded_bytes(const EmbeddedFile& file);

// Drops the process's hold on the memory pages of the embedded files (the pages that
// hold nothing else); a later read maps them in again from the executable.
void release_embedded_pages();

// True when an Accept-Encoding header value accepts "br".
bool accepts_brotli(std::string_view accept_encoding);

// True when the machine has no GPU render node. WebKit's DMA-BUF renderer then
// paints nothing, and every web engine on the machine paints on the CPU.
bool software_painting();

// index.html with data-paint="software" on its root element, which the page reads
// at start to keep still what would cost a core to animate on the CPU.
std::string with_software_paint_flag(std::string_view html);

// The file for a request path as both doors serve it: find_embedded, with the
// paint flag on index.html when the machine paints in software.
std::optional<EmbeddedFile> find_page_file(std::string_view path);

// MIME type by file extension; "application/octet-stream" when unknown.
std::string_view mime_for(std::string_view path);

// The content security policy of the page. `ipc_sources` and `asset_sources`
// are the door's own origins for the bridge and the asset protocol.
std::string content_security_policy(std::string_view ipc_sources, std::string_view asset_sources);

}  // namespace lv::shell
