#include "lan/state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <optional>

#include "account/account.hpp"
#include "base/text.hpp"
#include "core/atomic_file.hpp"
#include "core/errors.hpp"
#include "lan/tls.hpp"
#include "platform/data_dir.hpp"
#include "store/json_store.hpp"

namespace fs = std::filesystem;

namespace lv::lan {

namespace {

constexpr const char* kUnnamed = "未命名";

// The stored record when the file holds a usable one; nullopt when a new
// identity is due. Throws CommandError when the file cannot be read.
std::optional<LanStateFile> read_stored(const fs::path& path) {
  std::optional<std::string> text;
  try {
    text = read_text_if_present(path);
  } catch (const CommandError& e) {
    throw CommandError(std::string("读取邻座状态失败: ") + e.what());
  }
  if (!text) return std::nullopt;
  LanStateFile record;
  try {
    record = read_record<LanStateFile>(parse_stored_json(*text));
  } catch (const ReadError&) {
    return std::nullopt;
  }
  if (record.cert_pem.empty() || record.key_pem.empty()) return std::nullopt;
  const std::optional<std::string> der = first_certificate_der(record.cert_pem);
  if (!der) return std::nullopt;
  record.fingerprint = fingerprint_of_der(*der);
  record.version = 1;
  return record;
}

LanStateFile new_identity() {
  Identity id;
  try {
    id = make_identity();
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
  LanStateFile record;
  record.version = 1;
  record.visible = true;
  record.fingerprint = fingerprint_of_der(first_certificate_der(id.cert_pem).value());
  record.cert_pem = std::move(id.cert_pem);
  record.key_pem = std::move(id.key_pem);
  return record;
}

}  // namespace

LanStateFile LanStateFile::read(RecordReader& r) {
  LanStateFile f;
  const std::uint64_t version = r.u64("version");
  if (version > std::numeric_limits<std::uint32_t>::max()) {
    throw ReadError("invalid value: integer `" + std::to_string(version) + "`, expected u32");
  }
  f.version = static_cast<std::uint32_t>(version);
  f.visible = r.boolean("visible");
  f.fingerprint = r.text("fingerprint");
  f.cert_pem = r.text("certPem");
  f.key_pem = r.text("keyPem");
  return f;
}

std::string LanStateFile::file_text() const {
  ordered_json j;
  j["version"] = version;
  j["visible"] = visible;
  j["fingerprint"] = fingerprint;
  j["certPem"] = cert_pem;
  j["keyPem"] = key_pem;
  return dump_pretty(j);
}

LanStateFile load_or_create_state() {
  const fs::path path = app_data_dir() / kStateFileName;
  if (std::optional<LanStateFile> kept = read_stored(path)) {
    try {
      save_state(*kept);
    } catch (const CommandError&) {
      // The record read still serves.
    }
    return *kept;
  }
  LanStateFile fresh = new_identity();
  save_state(fresh);  // a new identity that cannot be kept is not used
  return fresh;
}

void save_state(const LanStateFile& record) {
  const fs::path path = app_data_dir() / kStateFileName;
  AtomicWriteOptions options;
  options.secret = true;
  options.clean_fixed_temp = true;
  if (auto err = write_file_atomic_checked(path, record.file_text(), options)) {
    throw CommandError("写入邻座状态失败: " + system_text(err->ec));
  }
}

std::string read_alias() {
  try {
    const fs::path path = app_data_dir() / account::kAccountFileName;
    const std::optional<std::string> text = read_text_if_present(path);
    if (!text) return kUnnamed;
    const json value = parse_stored_json(*text).value;
    if (!value.is_object()) return kUnnamed;
    auto it = value.find("nickname");
    if (it == value.end() || !it->is_string()) return kUnnamed;
    const std::string_view trimmed = trim_unicode(it->get_ref<const std::string&>());
    return trimmed.empty() ? kUnnamed : std::string(trimmed);
  } catch (const std::exception&) {
    return kUnnamed;
  }
}

namespace {

fs::path data_sub_dir(const char* name, const char* failure) {
  const fs::path dir = app_data_dir() / name;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw CommandError(failure + system_text(ec));
  return dir;
}

}  // namespace

fs::path inbox_dir() { return data_sub_dir("lan-inbox", "无法创建收件目录: "); }

fs::path outbox_dir() { return data_sub_dir("lan-outbox", "无法创建发件目录: "); }

void clean_outbox(std::int64_t now_ns) {
  fs::path dir;
  try {
    dir = outbox_dir();
  } catch (const CommandError&) {
    return;
  }
  constexpr std::int64_t kBillion = 1'000'000'000;
  const std::int64_t cut_off_ns = now_ns - kOutboxKeepSeconds * kBillion;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) continue;
    const std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * kBillion + st.st_mtim.tv_nsec;
    // unlink refuses a folder, which is how a sub-folder stays.
    if (mtime_ns < cut_off_ns) ::unlink(entry.c_str());
  }
}

}  // namespace lv::lan
