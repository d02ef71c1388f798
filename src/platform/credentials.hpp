#pragma once
// Secrets of the app (API keys, webhook secrets, the session token, the
// fallback device id), one entry per name under the service "veltrano".
//
// The store is chosen by LUMAVESTA_CREDENTIALS, read on every call:
//   unset, "" or "secret-service"  the Secret Service over D-Bus (libsecret),
//                                  items with the attributes service=veltrano
//                                  and account={entry};
//   "file"                         credentials.json in the data directory,
//                                  readable by the user alone (mode 0600), for
//                                  machines without a desktop session;
//   "memory"                       a process-wide map, for unit tests.
// Nothing falls back to another store: without a Secret Service and without
// the "file" opt-in every call fails with CredentialError(Unavailable).
//
// Every call into the Secret Service is bounded (kSecretServiceTimeout): a
// daemon that hangs, or an unlock prompt nobody answers, fails the call
// instead of holding the caller's thread indefinitely.
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lv {

inline constexpr const char* kCredentialService = "veltrano";
inline constexpr const char* kCredentialFileName = "credentials.json";
inline constexpr std::chrono::seconds kSecretServiceTimeout{15};

// A failed store operation. what() is a Chinese text that never holds a
// secret.
class CredentialError : public std::runtime_error {
 public:
  enum class Kind {
    Unavailable,  // the store cannot be reached or opened at all
    Failed,       // the store answered but refused or failed the operation
  };
  CredentialError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret of `entry` exactly as stored, or nullopt when there is no such
  // entry. Throws CredentialError.
  virtual std::optional<std::string> read_secret(std::string_view entry) = 0;
  // Creates or replaces the entry. Throws CredentialError.
  virtual void write_secret(std::string_view entry, std::string_view value) = 0;
  // True when an entry was removed, false when there was none. Throws
  // CredentialError.
  virtual bool delete_secret(std::string_view entry) = 0;
  // "secret-service", "file" or "memory".
  virtual const char* backend() const = 0;
};

// Opens the store selected by LUMAVESTA_CREDENTIALS. Throws
// CredentialError(Unavailable), e.g. when no Secret Service answers.
std::unique_ptr<CredentialStore> open_credential_store();

// The secret of `entry` trimmed, when it is valid UTF-8 and not blank;
// nullopt for every kind of "no usable key", a failed read included.
std::optional<std::string> read_key(CredentialStore& store, std::string_view entry);

// True when `entry` holds a usable key (read_key); every failure, the store
// not opening included, is false.
bool has_key(CredentialStore& store, std::string_view entry);
bool has_key(std::string_view entry);

// open_credential_store() followed by one operation.
std::optional<std::string> read_secret(std::string_view entry);
void write_secret(std::string_view entry, std::string_view value);
bool delete_secret(std::string_view entry);

}  // namespace lv
