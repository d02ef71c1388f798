// Programs the app starts (the opener, the file manager) inherit none of its
// descriptors above 2, whether or not they were marked close-on-exec.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <thread>

#include "support/command_harness.hpp"
#include "support/file_util.hpp"
#include "support/scoped_env.hpp"

namespace fs = std::filesystem;

namespace lv {
namespace {

using test::slurp;

TEST(Opener, TheStartedProgramHoldsOnlyItsStandardDescriptors) {
  test::TempDataDir data;
  test::CommandHarness h;
  const fs::path bin = data.path() / "bin";
  const fs::path log = data.path() / "fds.txt";
  // Lists its own descriptors but the one the shell reads the script from;
  // the folder listing's own is closed again by the time each is tested.
  test::stand_in_program(bin, "xdg-open",
       "#!/bin/sh\n"
       "list=\n"
       "for f in /proc/$$/fd/*; do\n"
       "  [ -L \"$f\" ] && [ \"$(readlink \"$f\")\" != \"$0\" ] && list=\"$list ${f##*/}\"\n"
       "done\n"
       "echo \"$list\" > \"" + log.string() + ".part\"\n"
       "mv \"" + log.string() + ".part\" \"" + log.string() + "\"\n");

  // Descriptors held the way a library leaves them: without close-on-exec.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::udp::socket udp(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  for (int fd : {pipe_fds[0], listener.native_handle(), udp.native_handle()}) {
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) & ~FD_CLOEXEC);
  }

  test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  const test::CallResult r = h.call("open_user_dir", {{"path", data.path().string()}});
  ASSERT_TRUE(r.ok) << r.error;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(log) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(slurp(log), " 0 1 2\n");
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace lv
