#include "lan/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "account/account.hpp"
#include "base/text.hpp"
#include "core/atomic_file.hpp"
#include "core/errors.hpp"
#include "core/file_lock.hpp"
#include "lan/inbox.hpp"
#include "lan/tls.hpp"
#include "platform/data_dir.hpp"
#include "store/json_store.hpp"
#include "store/paths.hpp"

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

// The folder where `name` leads (made when missing), checked to lie inside
// the data directory and not to be the data directory itself: a link
// planted at it that leads out, or back to it, is refused.
HeldFolder data_sub_dir(const char* name, const char* failure) {
  DataRoot root;
  open_data_root(root);
  HeldFolder out;
  Fd fd = open_data_folder(root, name, failure, O_PATH, &out.path);
  if (root.is_itself(fd.get())) throw CommandError(std::string(failure) + kFolderLinkedOut);
  out.fd = std::make_shared<const Fd>(std::move(fd));
  return out;
}

}  // namespace

HeldFolder open_inbox() { return data_sub_dir("lan-inbox", "无法创建收件目录: "); }

fs::path inbox_dir() { return open_inbox().path; }

fs::path outbox_dir() { return data_sub_dir("lan-outbox", "无法创建发件目录: ").path; }

namespace {

// Calls `each` with the files the app may have made directly in the data
// directory's folder `relative`: the folder itself, never a link at its
// place (not even one that stays inside), and of its entries only regular
// files with no other name (a key file's hard link is no file of ours).
template <class Each>
void for_each_own_file(const char* relative, Each each) {
  DataRoot root;
  Fd dir;
  try {
    open_data_root(root);
  } catch (const CommandError&) {
    return;
  }
  if (open_folder_below(root.fd(), relative, false, dir) != 0) return;
  std::vector<FolderEntry> entries;
  list_folder(dir.get(), entries);
  for (const FolderEntry& e : entries) {
    struct stat st {};
    if (::fstatat(dir.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_nlink != 1 || root.is_key(st)) continue;
    each(dir.get(), e.name, st);
  }
}

// Whether `part` is the part file claim_inbox_name() gives an offered file
// named `offered`: its cleaned name, or that name numbered "stem (n)ext".
bool is_part_of(std::string_view part, const std::string& offered) {
  if (!is_part_name(part)) return false;
  const std::string_view claimed = part.substr(1, part.size() - 1 - std::string_view(kPartSuffix).size());
  const std::string cleaned = sanitize_file_name(offered);
  if (claimed == cleaned) return true;
  const auto [stem, ext] = split_name(cleaned);
  const std::string head = stem + " (";
  const std::string tail = ")" + ext;
  if (claimed.size() <= head.size() + tail.size() || !claimed.starts_with(head) || !claimed.ends_with(tail)) {
    return false;
  }
  const std::string_view number = claimed.substr(head.size(), claimed.size() - head.size() - tail.size());
  return std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void clean_outbox(std::int64_t now_ns) {
  constexpr std::int64_t kBillion = 1'000'000'000;
  const std::int64_t cut_off_ns = now_ns - kOutboxKeepSeconds * kBillion;
  for_each_own_file("lan-outbox", [cut_off_ns](int dir, const std::string& name, const struct stat& st) {
    const std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * kBillion + st.st_mtim.tv_nsec;
    if (mtime_ns < cut_off_ns) ::unlinkat(dir, name.c_str(), 0);
  });
}

void clean_inbox_parts(const std::vector<std::string>& receiving) {
  if (receiving.empty()) return;
  for_each_own_file("lan-inbox", [&receiving](int dir, const std::string& name, const struct stat&) {
    for (const std::string& offered : receiving) {
      if (is_part_of(name, offered)) {
        ::unlinkat(dir, name.c_str(), 0);
        return;
      }
    }
  });
}

bool settles_leftovers() {
  static std::mutex mu;
  static std::unique_ptr<FileLock> held;
  static bool tried = false;
  std::lock_guard lock(mu);
  if (tried) return false;
  tried = true;
  try {
    held = FileLock::try_take(app_data_dir() / "lan-inbox");
  } catch (const CommandError&) {
    return false;
  }
  return held != nullptr;
}

}  // namespace lv::lan
