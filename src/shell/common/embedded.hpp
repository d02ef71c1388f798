#pragma once
// The front end's files, compiled into the executable at build time.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lv::shell {

struct EmbeddedFile {
  const char* path;  // "/index.html", "/assets/index-abc.js"
  std::string_view data;
};

const std::vector<EmbeddedFile>& embedded_files();

// The file for a request path ("/" means "/index.html"), or nullopt.
std::optional<std::string_view> find_embedded(std::string_view path);

// True when the machine has no GPU render node. WebKit's DMA-BUF renderer then
// paints nothing, and every web engine on the machine paints on the CPU.
bool software_painting();

// index.html with data-paint="software" on its root element, which the page reads
// at start to keep still what would cost a core to animate on the CPU.
std::string with_software_paint_flag(std::string_view html);

// The file for a request path as both doors serve it: find_embedded, with the
// paint flag on index.html when the machine paints in software.
std::optional<std::string_view> find_page_file(std::string_view path);

// MIME type by file extension; "application/octet-stream" when unknown.
std::string_view mime_for(std::string_view path);

// The content security policy of the page. `ipc_sources` and `asset_sources`
// are the door's own origins for the bridge and the asset protocol.
std::string content_security_policy(std::string_view ipc_sources, std::string_view asset_sources);

}  // namespace lv::shell
