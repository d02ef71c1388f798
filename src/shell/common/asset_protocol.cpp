#include "shell/common/asset_protocol.hpp"

#include <curl/curl.h>

#include <charconv>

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
  fs::path data_dir;
  try {
    data_dir = app_data_dir();
  } catch (const CommandError&) {
    ans.status = 404;
    return ans;
  }
  ConfinedPath in_data = confine_to(data_dir, decoded->c_str());
  if (in_data.state == Confinement::Missing) {
    ans.status = 404;
    return ans;
  }
  if (is_secret_data_file(in_data.canonical)) {
    ans.status = 403;
    return ans;
  }
  bool inside = in_data.state == Confinement::Inside;
  if (!inside) {
    for (const auto& root : ctx.asset_scope().extra_roots()) {
      if (confine_to(root, decoded->c_str()).state == Confinement::Inside) {
        inside = true;
        break;
      }
    }
  }
  if (!inside) {
    ans.status = 403;
    return ans;
  }
  std::error_code ec;
  if (!fs::is_regular_file(in_data.canonical, ec)) {
    ans.status = 404;
    return ans;
  }
  std::uint64_t total = fs::file_size(in_data.canonical, ec);
  if (ec) {
    ans.status = 404;
    return ans;
  }
  ans.file = in_data.canonical;
  ans.total = total;
  ans.mime = std::string(mime_for(in_data.canonical.filename().string()));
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
