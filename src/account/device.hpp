#pragma once
// The device hash that tells the product service which machine calls it;
// the raw machine id never leaves the machine.
#include <cstdint>
#include <string>

namespace lv {

// Hashed before the machine id, so this digest matches no other digest of
// the same id. 17 bytes, fixed for good: changing it changes every device.
inline constexpr char kDeviceHashPrefix[] = "lumavesta-device:";

// SHA-256, in lower-case hex, of kDeviceHashPrefix and the machine id: the
// trimmed contents of /etc/machine-id (LUMAVESTA_MACHINE_ID_FILE names
// another file), else the fallback id kept in the credential entry
// "device-fallback". Blocks on the file and the credential store; never
// fails.
std::string device_hash();

// A fallback id, shaped like a UUID, made from a time (nanoseconds since
// the epoch; negative counts as 0) and a process id.
std::string make_fallback_id(std::int64_t ns_since_epoch, std::uint32_t pid);

}  // namespace lv
