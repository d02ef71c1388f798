#pragma once
// Runs the real `lumavesta` binary (path in LUMAVESTA_BIN) as a child, for
// tests of the doors.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace lv::test {

// The binary under test; fails the test when LUMAVESTA_BIN is not set.
std::string lumavesta_bin();

// Standard input through a pipe, written piece by piece with a pause before
// each, then closed: the child reads it in short reads, as from a slow writer.
struct PacedInput {
  std::vector<std::string> pieces;
  std::chrono::milliseconds pause{20};
};

class ChildProcess {
 public:
  // Starts argv with the current environment plus `env` ("KEY=VALUE"); with
  // `input`, standard input reads that text (then its end), else it is inherited.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               const std::optional<std::string>& input = std::nullopt);
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env, const PacedInput& input);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // One line of standard output, or nullopt at its end or after the timeout.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the exit code; nullopt on timeout (the child is then killed).
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void terminate();
  pid_t pid() const { return pid_; }

 private:
  // Spawns argv with `in_fd` (when not -1) as its standard input.
  void start(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in_fd);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no newline
  bool exited_ = false;
  int status_ = 0;
  std::thread writer_;  // of a PacedInput
};

struct RunResult {
  int exit_code = -1;
  std::string out;  // standard output
};

// Runs argv to its end and returns its exit code and standard output.
RunResult run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                     const std::optional<std::string>& input = std::nullopt);
RunResult run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const PacedInput& input);

}  // namespace lv::test
