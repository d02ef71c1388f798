/*
 * Starts a child over two pipes, hands it the given text on stdin and gathers stdout until the
 * child closes it. The environment is assembled before the fork, output is drained next, and the
 * exit status is collected last. Standard error is not redirected, so the child shares the
 * caller's.
 */
#pragma once
// Runs a program to its end with changes to the environment, feeding it
// `input` and collecting its standard output.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace lv::test {

struct ProcessResult {
  int exit_code = -1;
  std::string out;
};

// `env`: a value sets the variable, nullopt removes it.
inline ProcessResult run_process(const std::vector<std::string>& argv,
                                 const std::map<std::string, std::optional<std::string>>& env = {},
                                 const std::string& input = {}) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string var = *e;
    const std::string name = var.substr(0, var.find('='));
    // Names in env are dropped here whether they are set or removed, so an inherited A=1 with env
    // A=2 yields the single entry A=2.
    if (env.count(name) == 0) vars.push_back(var);
  }
  for (const auto& [name, value] : env) {
    if (value) vars.push_back(name + "=" + *value);
  }
  int in_pipe[2], out_pipe[2];
  if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (!input.empty()) (void)!::write(in_pipe[1], input.data(), input.size());
  ::close(in_pipe[1]);
  ProcessResult r;
  char buf[4096];
  // Reads to end of file before waitpid: a child with more output than the pipe holds would block
  // in write and not exit.
  for (ssize_t n; (n = ::read(out_pipe[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
  ::close(out_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 127 also stands for a program that could not be executed, -1 for a child ended by a signal.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace lv::test
