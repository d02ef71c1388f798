#pragma once
// Whether every prerequisite of the tests is expected to be there: set by
// ./test (LUMAVESTA_TEST_STRICT=1), where a test that would skip for want of
// one (a keyring, the rights to mount) fails instead.
#include <cstdlib>
#include <string_view>

namespace lv::test {

inline bool strict_prerequisites() {
  const char* v = std::getenv("LUMAVESTA_TEST_STRICT");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace lv::test
