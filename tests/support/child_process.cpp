/*
 * Spawns a program with its standard output on a pipe and, if asked, its standard input fed from
 * memory or by a thread, then collects lines and the exit status. Both constructors prepare an
 * input descriptor and hand it to `start`, which closes the parent's copy whether or not the spawn
 * works. `read_line` and `wait` share the buffer, pid and status without a lock, so one thread
 * should use a ChildProcess at a time. Output should be drained before waiting, since a child
 * blocked on a full pipe never exits.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace lv::test {

std::string lumavesta_bin() {
  const char* bin = std::getenv("LUMAVESTA_BIN");
  // An empty value counts as unset; otherwise the spawn would fail later with a less clear
  // message.
  if (bin == nullptr || *bin == '\0') throw std::runtime_error("LUMAVESTA_BIN is not set");
  return bin;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::optional<std::string>& input) {
  // The input lies in a memory file, not a pipe: a child that stops reading
  // early cannot leave the test blocked on a write.
  int in_fd = -1;
  if (input) {
    in_fd = ::memfd_create("child-stdin", MFD_CLOEXEC);
    if (in_fd < 0) throw std::runtime_error("memfd_create failed");
    // A write may take only part of the text, so the loop goes on from `done`. The offset is then
    // put back to 0, because the child's descriptor shares it and would otherwise start at the
    // end.
    for (std::size_t done = 0; done < input->size();) {
      ssize_t n = ::write(in_fd, input->data() + done, input->size() - done);
      if (n <= 0) throw std::runtime_error("writing the child's input failed");
      done += static_cast<std::size_t>(n);
    }
    ::lseek(in_fd, 0, SEEK_SET);
  }
  start(argv, env, in_fd);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const PacedInput& input) {
  int fds[2];
  // Close-on-exec keeps the write end out of the child. If the child held a copy, its standard
  // input would never reach the end.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  try {
    // `start` closes the read end even when it throws, which leaves only the write end to close
    // here.
    start(argv, env, fds[0]);
  } catch (...) {
    ::close(fds[1]);
    throw;
  }
  // Started only after the spawn succeeded, since a constructor that throws with a running thread
  // member would end the process. `input` is copied, so the caller's object may go away first.
  writer_ = std::thread([fd = fds[1], input] {
    // A child that ends before reading it all makes the write fail with
    // EPIPE; the signal stays with this thread, which ends with it.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    for (const auto& piece : input.pieces) {
      std::this_thread::sleep_for(input.pause);
      bool failed = false;
      for (std::size_t done = 0; done < piece.size() && !failed;) {
        ssize_t n = ::write(fd, piece.data() + done, piece.size() - done);
        if (n < 0 && errno == EINTR) continue;
        failed = n <= 0;
        if (!failed) done += static_cast<std::size_t>(n);
      }
      if (failed) break;
    }
    ::close(fd);
  });
}

void ChildProcess::start(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in_fd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    if (in_fd >= 0) ::close(in_fd);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lack close-on-exec and survive into the program, while the original
  // pipe ends vanish there. Standard error is not redirected.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);

  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    bool overridden = false;
    for (const auto& add : env) {
      // The "=" is part of the compared text, so "A=1" replaces "A=2" but leaves "AB=2" alone.
      if (kv.substr(0, kv.find('=') + 1) == add.substr(0, add.find('=') + 1)) overridden = true;
    }
    if (!overridden) envs.push_back(kv);
  }
  envs.insert(envs.end(), env.begin(), env.end());
  // These arrays point into the strings of `envs` and `args`, so neither vector may change before
  // the spawn.
  std::vector<char*> cenv, cargv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::vector<std::string> args = argv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // Returns the error number itself and does not report through errno, hence strerror(rc) below.
  int rc = posix_spawnp(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end of the output pipe too, or read_line would never see the
  // end of output.
  if (in_fd >= 0) ::close(in_fd);
  ::close(fds[1]);
  out_fd_ = fds[0];
  // The destructor does not run for an object whose constructor throws, so the read end is closed
  // here.
  if (rc != 0) {
    ::close(out_fd_);
    throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  }
}

// The child is ended before the writer is joined: a writer blocked on a full pipe gets EPIPE once
// the read end is gone. Joining first could hang.
ChildProcess::~ChildProcess() {
  if (!exited_) {
    terminate();
    wait(std::chrono::seconds(5));
  }
  if (writer_.joinable()) writer_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Only bytes not yet looked at are searched: a long line stays linear.
    auto nl = buffer_.find('\n', scanned_);
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      // The bytes left after the erase may already hold another newline, so the next search starts
      // from the front.
      scanned_ = 0;
      return line;
    }
    scanned_ = buffer_.size();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A partial line stays in buffer_ and is completed by a later call.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    // On a timeout or an interrupted poll, the loop checks the deadline again.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) {
      // Last words without a newline are still returned as a line; the next call then gives
      // nullopt.
      if (buffer_.empty()) return std::nullopt;
      std::string rest;
      rest.swap(buffer_);
      scanned_ = 0;
      return rest;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  // A death by signal is reported as a shell does, 128 plus its number: SIGTERM, 15, gives 143.
  if (exited_) return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status_, 0);
  // The child is reaped by now and its pid may be reused, so this flag keeps terminate and the
  // destructor from signalling a stranger.
  exited_ = true;
  return std::nullopt;
}

void ChildProcess::terminate() {
  if (!exited_) ::kill(pid_, SIGTERM);
}

namespace {

RunResult read_to_end(ChildProcess& child) {
  RunResult r;
  // A silent stretch this long means a hang; a loaded machine can take minutes for
  // a script that builds a large fixture before it prints.
  while (auto line = child.read_line(std::chrono::seconds(300))) r.out += *line + "\n";
  r.exit_code = child.wait().value_or(-1);
  return r;
}

}  // namespace

RunResult run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::optional<std::string>& input) {
  ChildProcess child(argv, env, input);
  return read_to_end(child);
}

RunResult run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const PacedInput& input) {
  ChildProcess child(argv, env, input);
  return read_to_end(child);
}

}  // namespace lv::test
