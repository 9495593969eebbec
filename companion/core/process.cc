/*
 * Starts other programs with fork and exec, finds them on a search path, and waits for or ends
 * them. A pid returned by start_process stays the caller's to reap: wait_process only observes the
 * exit, so end_process_group can still signal the group before reap_process releases the pid.
 * run_program covers the whole cycle itself, collecting standard output through a pipe and reaping
 * the child before it returns or throws.
 */
#include "companion/core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace companion {

namespace {

// The status waitpid or waitid reported, as one number.
int exit_status(int code, int status) { return code == CLD_EXITED ? status : 128 + status; }

}  // namespace

int start_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  const ProcessSetup& setup) {
  std::vector<std::string> owned = {program.string()};
  owned.insert(owned.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers refer into the strings of owned, which must not change from here until exec. All
  // allocation happens before the fork, since the child may not allocate.
  for (auto& argument : owned) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // The child reports a failed exec through this pipe; a successful exec closes it unseen.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
  pid_t pid = ::fork();
  if (pid < 0) {
    int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    throw std::system_error(error, std::generic_category(), "fork");
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on: the parent has other threads.
    if (setup.own_group) ::setpgid(0, 0);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(setup.output_fd >= 0 ? setup.output_fd : null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    // Moving the report pipe down to descriptor 3 lets one close_range call shut everything from 4
    // upward, so no other descriptor leaks into the program. dup2 does not carry over
    // close-on-exec, so the flag is set again.
    int keep = report[1];
    if (keep > 3) ::dup2(keep, 3), keep = 3;
    ::fcntl(keep, F_SETFD, FD_CLOEXEC);
    ::close_range(keep + 1, ~0U, 0);
    ::execv(argv[0], argv.data());
    int error = errno;
    (void)!::write(keep, &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // A successful exec closes the pipe and read returns 0. A whole int means exec failed: the child
  // is reaped here, as the caller never learns its pid, and its errno is thrown.
  if (got == sizeof error) {
    ::waitpid(pid, nullptr, 0);
    throw std::system_error(error, std::generic_category(), program.string());
  }
  return pid;
}

std::filesystem::path find_program(std::string_view name, std::string_view search_path) {
  size_t start = 0;
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    std::string_view folder = search_path.substr(start, end - start);
    // Advancing before the checks lets an empty entry be skipped without looping forever. After
    // the last folder, start is size + 1, which ends the loop.
    start = end + 1;
    if (folder.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(folder) / name;
    struct stat facts;
    // Directories often carry the execute bit too, so access alone would not be enough.
    if (::stat(candidate.c_str(), &facts) == 0 && S_ISREG(facts.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

std::optional<int> wait_process(int pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    siginfo_t info{};
    // WNOWAIT leaves the exited child unreaped, so its pid cannot be reused before reap_process.
    // With WNOHANG, a child still running leaves si_pid at the 0 set above.
    if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "waitid");
    }
    // A normal exit gives its own code; death by a signal gives 128 plus its number, so SIGKILL
    // (9) reads as 137.
    if (info.si_pid == pid) return exit_status(info.si_code, info.si_status);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A negative pid addresses the whole group, so the leader must have been started with own_group.
void end_process_group(int leader) { ::kill(-leader, SIGKILL); }

void reap_process(int pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

ProgramRun run_program(const std::filesystem::path& program,
                       const std::vector<std::string>& arguments, size_t max_output) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
  int pid;
  try {
    pid = start_process(program, arguments, {.output_fd = pipe_fds[1]});
  } catch (...) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    throw;
  }
  ::close(pipe_fds[1]);
  ProgramRun run;
  bool too_long = false;
  char buffer[8192];
  while (true) {
    ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // End of output arrives only when every write end is closed, which is why the parent closed
    // its own copy before reading.
    if (got <= 0) break;
    // With a limit of 10 and 8 bytes held, 2 more are accepted, but 3 more kill the program.
    if (run.output.size() + got > max_output) {
      too_long = true;
      ::kill(pid, SIGKILL);
      break;
    }
    run.output.append(buffer, got);
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Thrown only after the wait above, so the killed child is not left as a zombie.
  if (too_long) throw std::length_error(program.string() + " wrote too much.");
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace companion
