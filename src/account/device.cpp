#include "account/device.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/text.hpp"
#include "core/fd.hpp"
#include "platform/credentials.hpp"

namespace lv {

namespace {

constexpr const char* kFallbackEntry = "device-fallback";
constexpr std::size_t kMachineIdMaxBytes = 4096;

static_assert(sizeof(kDeviceHashPrefix) - 1 == 17);

std::string machine_id_path() {
  const char* env = std::getenv("LUMAVESTA_MACHINE_ID_FILE");
  return env != nullptr && *env != '\0' ? env : "/etc/machine-id";
}

// The trimmed machine id, or nullopt when the file is missing, unreadable,
// larger than any machine id, or blank.
std::optional<std::string> read_machine_id() {
  Fd fd;
  do {
    fd.reset(::open(machine_id_path().c_str(), O_RDONLY | O_CLOEXEC));
  } while (!fd && errno == EINTR);
  if (!fd) return std::nullopt;
  std::string raw;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || raw.size() + static_cast<std::size_t>(n) > kMachineIdMaxBytes) return std::nullopt;
    if (n == 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  std::string id(trim_unicode(to_utf8_lossy(raw)));
  if (id.empty()) return std::nullopt;
  return id;
}

std::string fresh_fallback_id() {
  return make_fallback_id(now_ns_i64(), static_cast<std::uint32_t>(::getpid()));
}

// The kept fallback id. Only a missing or blank entry is replaced (and the
// replacement kept when the store takes it); a store that cannot be
// opened or read gives an id for this call alone.
std::string fallback_id() {
  std::unique_ptr<CredentialStore> store;
  std::optional<std::string> kept;
  try {
    store = open_credential_store();
    kept = store->read_secret(kFallbackEntry);
  } catch (const CredentialError&) {
    return fresh_fallback_id();
  }
  if (kept && !trim_unicode(*kept).empty()) return *kept;
  std::string id = fresh_fallback_id();
  try {
    store->write_secret(kFallbackEntry, id);
  } catch (const CredentialError&) {
    // It still serves this call.
  }
  return id;
}

}  // namespace

std::string make_fallback_id(std::int64_t ns_since_epoch, std::uint32_t pid) {
  const std::uint64_t total = ns_since_epoch > 0 ? static_cast<std::uint64_t>(ns_since_epoch) : 0;
  const std::uint64_t secs = total / 1'000'000'000;
  const std::uint64_t sub = total % 1'000'000'000;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08llx-%04x-4%03llx-a%03llx-%012llx",
                static_cast<unsigned long long>(secs & 0xFFFFFFFFu), pid & 0xFFFFu,
                static_cast<unsigned long long>((sub >> 16) & 0xFFF),
                static_cast<unsigned long long>(sub & 0xFFF),
                static_cast<unsigned long long>(total & 0xFFFFFFFFFFFFull));
  return buf;
}

std::string device_hash() {
  const std::optional<std::string> machine = read_machine_id();
  const std::string id = machine ? *machine : fallback_id();
  return to_hex(sha256(std::string(kDeviceHashPrefix) + id));
}

}  // namespace lv
