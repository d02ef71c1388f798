#include "shell/common/asset_protocol.hpp"

#include <curl/curl.h>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <memory>

#include "core/context.hpp"
#include "base/text.hpp"
#include "core/errors.hpp"
#include "shell/common/embedded.hpp"
#include "store/paths.hpp"

namespace fs = std::filesystem;

namespace lv::shell {

namespace {

std::optional<std::string> percent_decode(std::string_view s) {
  int out_len = 0;
  char* raw = curl_easy_unescape(nullptr, s.data(), static_cast<int>(s.size()), &out_len);
  if (raw == nullptr) return std::nullopt;
  std::string out(raw, static_cast<std::size_t>(out_len));
  curl_free(raw);
  return out;
}

bool parse_u64(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Where the open descriptor `fd` lies now, as the system tells it.
std::optional<fs::path> opened_path(int fd) {
  char where[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(proc.c_str(), where, sizeof where - 1);
  if (n <= 0) return std::nullopt;
  return fs::path(std::string(where, static_cast<std::size_t>(n)));
}

// Opens `requested` when it lies below one of the library roots allowed for
// previews: kLeadsOutside when below none, or when what was opened lies
// elsewhere (a link swapped in meanwhile); kKeyFile for a key file.
int open_in_extra_root(AppContext& ctx, const fs::path& requested, Fd& out, struct stat& st, fs::path& served) {
  for (const auto& root : ctx.asset_scope().extra_roots()) {
    const ConfinedPath in_root = confine_to(root, requested.c_str());
    if (in_root.state != Confinement::Inside) continue;
    if (int err = open_regular_path(in_root.canonical, out, &st)) return err;
    std::error_code ec;
    const fs::path canonical_root = fs::canonical(root, ec);
    const std::optional<fs::path> at = opened_path(out.get());
    if (ec || !at || !is_within(canonical_root, *at)) return kLeadsOutside;
    if (is_secret_data_stat(st)) return kKeyFile;
    served = *at;
    return 0;
  }
  return kLeadsOutside;
}

}  // namespace

bool parse_byte_range(std::string_view header, std::uint64_t total, std::uint64_t& first,
                      std::uint64_t& last, bool& unsatisfiable) {
  unsatisfiable = false;
  header = trim_ascii(header);
  if (!starts_with(header, "bytes=")) return false;
  std::string_view spec = trim_ascii(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return false;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return false;
  std::string_view a = trim_ascii(spec.substr(0, dash));
  std::string_view b = trim_ascii(spec.substr(dash + 1));
  if (a.empty()) {
    std::uint64_t suffix = 0;
    if (!parse_u64(b, suffix)) return false;
    if (suffix == 0 || total == 0) {
      unsatisfiable = true;
      return true;
    }
    first = suffix >= total ? 0 : total - suffix;
    last = total - 1;
    return true;
  }
  if (!parse_u64(a, first)) return false;
  if (b.empty()) {
    last = total == 0 ? 0 : total - 1;
  } else if (!parse_u64(b, last) || last < first) {
    return false;
  }
  if (first >= total) {
    unsatisfiable = true;
    return true;
  }
  if (last >= total) last = total - 1;
  return true;
}

AssetAnswer resolve_asset(AppContext& ctx, std::string_view encoded_path,
                          std::optional<std::string_view> range) {
  AssetAnswer ans;
  auto decoded = percent_decode(encoded_path);
  if (!decoded || decoded->find('\0') != std::string::npos) {
    ans.status = 403;
    return ans;
  }
  fs::path requested(*decoded);
  if (!requested.is_absolute()) {
    ans.status = 403;
    return ans;
  }
  // ".." is refused outright rather than resolved, whatever it would lead to.
  for (const auto& part : requested) {
    if (part == "..") {
      ans.status = 403;
      return ans;
    }
  }
  // The file is judged on the descriptor that is served: a data-directory
  // file reached as every one is (links by where they lead), or one below a
  // library root the user chose; never a key file, never a FIFO waited on.
  DataRoot data;
  try {
    open_data_root(data);
  } catch (const CommandError&) {
    ans.status = 404;
    return ans;
  }
  auto fd = std::make_shared<Fd>();
  struct stat st {};
  Resolved where;
  int err = data.open_file_path(requested, *fd, &st, &where);
  fs::path served = where.path;
  if (err == kLeadsOutside) {
    struct stat there {};
    if (::stat(requested.c_str(), &there) != 0) {
      ans.status = 404;
      return ans;
    }
    err = open_in_extra_root(ctx, requested, *fd, st, served);
  }
  if (err == kKeyFile || err == kLeadsOutside) {
    ans.status = 403;
    return ans;
  }
  if (err) {
    ans.status = 404;
    return ans;
  }
  const auto total = static_cast<std::uint64_t>(st.st_size);
  ans.file = served;
  ans.fd = std::move(fd);
  ans.total = total;
  ans.mime = std::string(mime_for(served.filename().string()));
  ans.status = 200;
  ans.offset = 0;
  ans.length = total;
  if (range) {
    std::uint64_t first = 0, last = 0;
    bool unsatisfiable = false;
    if (parse_byte_range(*range, total, first, last, unsatisfiable)) {
      if (unsatisfiable) {
        ans.status = 416;
        ans.length = 0;
        ans.content_range = "bytes */" + std::to_string(total);
        return ans;
      }
      ans.status = 206;
      ans.offset = first;
      ans.length = last - first + 1;
      ans.content_range =
          "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total);
    }
  }
  return ans;
}

}  // namespace lv::shell
