// Starting the programs a test runs (the companion, the review service, a bus daemon) so that
// none of them outlives the test, also when the test process is killed from outside (a ctest
// timeout, a signal) and its destructors never run.
#ifndef TESTS_SUPPORT_CHILD_PROCESS_H_
#define TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

// Where a child's standard streams go. An empty path is /dev/null; a file is created or
// truncated (mode 0600), and the same path for both streams shares one file. Standard input is
// always /dev/null.
struct ChildOutput {
  std::filesystem::path out;
  std::filesystem::path err;
};

// Forks and runs `command` (command[0] is a path, or a program name looked up on PATH) with
// this process's environment, each entry of `environment` replacing or adding a variable, and
// no other inherited descriptor. The child is sent SIGKILL when the thread that called this
// ends (PR_SET_PDEATHSIG), so call it from the test's own thread, never from one that ends
// before the child should; a child whose parent is already gone when the signal is armed exits
// at once. Returns the child's process id; the caller waits for it. Throws std::system_error
// when fork fails; an output file that cannot be opened or a program that cannot be run shows
// as the child's exit status 126 or 127.
pid_t start_child(const std::vector<std::string>& command, const ChildOutput& output = {},
                  const std::map<std::string, std::string>& environment = {});

// Ends the child `pid` (from start_child) and waits for it. One that already ended by itself
// crashed or quit before its test let it go: its exit status and the text of `output` (its
// standard streams' file) are printed to standard error under `name`, the only clue to the
// failure that follows. One still running is sent SIGKILL.
void end_child(pid_t pid, const std::string& name, const std::filesystem::path& output);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_CHILD_PROCESS_H_
