#pragma once
// The device's lasting LAN identity, lan-state.json in the data directory:
// its self-signed certificate with the private key, the certificate's
// fingerprint and the visibility the user chose; and the device's display
// name. Everything here does blocking file work: call it from a task's
// blocking step.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bridge/record.hpp"
#include "core/fd.hpp"

namespace lv::lan {

inline constexpr const char* kStateFileName = "lan-state.json";

struct LanStateFile {
  std::uint32_t version = 1;
  bool visible = true;
  std::string fingerprint;  // 64 lower-case hex digits
  std::string cert_pem;
  std::string key_pem;  // PKCS#8

  static constexpr const char* record_name = "LanStateFile";
  static LanStateFile read(RecordReader& r);
  // {version, visible, fingerprint, certPem, keyPem}, two-space indent.
  std::string file_text() const;
};

// The stored identity, its fingerprint computed afresh from the first
// certificate (the record is written back; a failure of that is ignored).
// A missing file, one that does not read as the record, or one without a
// usable certificate gives a new visible identity, stored over it. Throws
// CommandError: the data directory's texts, "读取邻座状态失败: {}",
// save_state's text for a new identity that cannot be stored, or the
// certificate generator's own text.
LanStateFile load_or_create_state();

// Writes lan-state.json whole and atomically, readable by the user alone
// from its first byte. Throws CommandError: the data directory's texts,
// "写入邻座状态失败: {}".
void save_state(const LanStateFile& record);

// The account's nickname, trimmed, or "未命名" when there is none. Never
// fails.
std::string read_alias();

// lan-inbox in the data directory, created with its parents when missing.
// Throws CommandError: the data directory's texts, "无法创建收件目录: {}".
// A link at its place is followed inside the data directory, but to the
// data directory itself it is refused as one that leads out is: a received
// file would land beside the core's and key files, under their names.
std::filesystem::path inbox_dir();

// The inbox as inbox_dir() finds it, held open: a receive writes through
// the descriptor, so a link put at the inbox's place meanwhile leads it
// nowhere else.
struct HeldFolder {
  std::shared_ptr<const Fd> fd;  // O_PATH
  std::filesystem::path path;    // canonical
};
HeldFolder open_inbox();

// lan-outbox, the same way; "无法创建发件目录: {}".
std::filesystem::path outbox_dir();

// Text snippets sent are kept this long in lan-outbox.
inline constexpr std::int64_t kOutboxKeepSeconds = 86'400;

// Removes the files the app wrote in lan-outbox that were last modified
// before `now_ns` (ns since the epoch) less kOutboxKeepSeconds. Only the
// folder itself is cleaned, never one a link at its place leads to (inside
// the data directory or not), and of it only regular files with one name:
// a folder, a link or a hard link stays, whatever its age. Never fails.
void clean_outbox(std::int64_t now_ns);

// Removes the part files in lan-inbox of the offered files named
// `receiving` (the records an app that ended cut off left "receiving"): a
// part file the records do not name, such as a user's own, stays. The same
// rules as clean_outbox() for links and hard links. Never fails.
void clean_inbox_parts(const std::vector<std::string>& receiving);

// Whether this process settles what an app that ended left behind (part
// files, records still receiving): true once, on the first call, when it
// takes the data directory's receive lock, which it then holds for its
// life. False while another app of the same data directory holds it (the
// window beside `serve`): its receives may be under way.
bool settles_leftovers();

}  // namespace lv::lan
