#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

extern char** environ;

namespace testing_support {

pid_t start_child(const std::vector<std::string>& command, const ChildOutput& output,
                  const std::map<std::string, std::string>& environment) {
  // Everything the child needs is made here: between fork and exec it may only make system
  // calls, as another thread of this process may hold the allocator's lock.
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry; ++entry) {
    std::string item = *entry;
    if (!environment.count(item.substr(0, item.find('=')))) env_text.push_back(item);
  }
  for (const auto& [name, value] : environment) env_text.push_back(name + "=" + value);
  std::vector<std::string> argv_text = command;
  std::vector<char*> argv, envp;
  for (auto& item : argv_text) argv.push_back(item.data());
  for (auto& item : env_text) envp.push_back(item.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const std::string out = output.out.empty() ? "/dev/null" : output.out.string();
  const std::string err = output.err.empty() ? "/dev/null" : output.err.string();
  const bool shared = out == err;
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid != 0) return pid;
  // Armed first, then checked: a parent that died before the signal was armed has already
  // handed this process to another, and nothing would end it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(126);
  const int flags = O_WRONLY | O_CREAT | O_TRUNC;
  const int in_fd = ::open("/dev/null", O_RDONLY);
  const int out_fd = ::open(out.c_str(), flags, 0600);
  const int err_fd = shared ? out_fd : ::open(err.c_str(), flags, 0600);
  if (in_fd < 0 || out_fd < 0 || err_fd < 0) ::_exit(126);
  ::dup2(in_fd, 0);
  ::dup2(out_fd, 1);
  ::dup2(err_fd, 2);
  ::close_range(3, ~0U, 0);
  ::execvpe(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

void end_child(pid_t pid, const std::string& name, const std::filesystem::path& output) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return;
  }
  std::ostringstream text;
  text << std::ifstream(output).rdbuf();
  std::fprintf(stderr, "%s ended by itself with %s %d:\n%s\n", name.c_str(),
               WIFEXITED(status) ? "status" : "signal",
               WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status), text.str().c_str());
}

}  // namespace testing_support
