#pragma once
// Which credential store a test process uses: the real Secret Service when a
// session bus is set and a keyring answers on it (as in ./test, which starts
// gnome-keyring-daemon inside dbus-run-session), the in-memory store
// otherwise. Under ./test (LUMAVESTA_TEST_STRICT=1) a missing keyring fails
// the test instead: the keyring cross-checks must not drop out unnoticed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/credentials.hpp"
#include "support/strict.hpp"

namespace lv::test {

// Selects the store (again: a test may have switched to another one) and
// tells whether it is the real keyring.
inline bool select_test_credentials() {
  static const bool real = [] {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || *bus == '\0') return false;
    ::unsetenv("LUMAVESTA_CREDENTIALS");
    try {
      open_credential_store();
      return true;
    } catch (const CredentialError&) {
      return false;
    }
  }();
  if (real) {
    ::unsetenv("LUMAVESTA_CREDENTIALS");
  } else {
    if (strict_prerequisites()) {
      ADD_FAILURE() << "missing: a keyring on the session bus (gnome-keyring-daemon with its secrets component "
                       "inside dbus-run-session); without it this test would run on the in-memory store";
    }
    ::setenv("LUMAVESTA_CREDENTIALS", "memory", 1);
  }
  return real;
}

}  // namespace lv::test
