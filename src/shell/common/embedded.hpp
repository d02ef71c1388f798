#pragma once
// The front end's files, compiled into the executable at build time.
#include <optional>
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

// MIME type by file extension; "application/octet-stream" when unknown.
std::string_view mime_for(std::string_view path);

// The content security policy of the page. `ipc_sources` and `asset_sources`
// are the door's own origins for the bridge and the asset protocol.
std::string content_security_policy(std::string_view ipc_sources, std::string_view asset_sources);

}  // namespace lv::shell
