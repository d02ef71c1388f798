#pragma once
// The one way the core writes a file: a temporary file beside the target,
// fsync, rename over the target, fsync of the directory. A crash or a full
// disk leaves either the old file or the new one, never a torn one.
#include <filesystem>
#include <string_view>
#include <system_error>

namespace lv {

// Writes `bytes` to `target` atomically; the temporary is `target` + ".tmp".
// `mode` applies to a newly created file (the umask is taken off as usual);
// an existing target keeps its permission bits. On failure the target is
// unchanged and no temporary is left behind.
std::error_code write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                  unsigned mode = 0666);

}  // namespace lv
