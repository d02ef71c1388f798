#include "platform/opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/post.hpp>

#include "core/runtime.hpp"

extern char** environ;

namespace lv {

std::optional<std::string> spawn_detached(Runtime& rt, const std::vector<std::string>& argv) {
  if (argv.empty()) return std::string(std::strerror(EINVAL));
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a terminal's Ctrl-C aimed at us spares it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, cargv[0], nullptr, &attr, cargv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::string(std::strerror(rc));
  asio::post(rt.blocking(), [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return std::nullopt;
}

std::optional<std::string> open_with_system(Runtime& rt, const std::string& target) {
  return spawn_detached(rt, {"xdg-open", target});
}

}  // namespace lv
