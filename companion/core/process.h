// Starting other programs without a shell, finding them on the search path, and waiting for
// them within a time limit.
#ifndef COMPANION_CORE_PROCESS_H_
#define COMPANION_CORE_PROCESS_H_

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace companion {

// How start_process sets up the new program.
struct ProcessSetup {
  // Makes it the leader of a new process group, so end_process_group can end it together with
  // every program it starts in turn.
  bool own_group = false;
  // When set, the new program's standard output goes to this descriptor instead of the null
  // device; the caller keeps ownership.
  int output_fd = -1;
};

// Starts `program` with `arguments` (not including the program name), standard output and
// error sent to the null device (see ProcessSetup), and none of this process's other open files
// or sockets (workspace lock, listening socket, connections) passed on. Does not wait for it;
// returns its process id. Throws std::system_error when it cannot be started (the program's
// own failure to run, such as a missing file, included).
int start_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  const ProcessSetup& setup = {});

// The first executable file named `name` in the folders of `search_path` (a PATH value, ":"
// separated; an empty entry is skipped), or an empty path when there is none.
std::filesystem::path find_program(std::string_view name, std::string_view search_path);

// Waits until the started process `pid` has ended or `limit` has passed. Returns its exit
// status (128 + the signal number when a signal ended it) without reaping it, so its process
// id, and the group it leads, stay reserved until reap_process; nullopt when it is still
// running. Throws std::system_error when `pid` is not a child of this process.
std::optional<int> wait_process(int pid, std::chrono::milliseconds limit);

// Sends SIGKILL to every process in the group that `leader` leads (started with own_group and
// not yet reaped), the leader included. Never fails.
void end_process_group(int leader);

// Collects the ended (or killed) child `pid`, waiting for it if needed. Never fails.
void reap_process(int pid);

// A finished program: its exit status (128 + the signal number when a signal ended it) and what
// it wrote on standard output.
struct ProgramRun {
  int status = 0;
  std::string output;
};

// Runs `program` like start_process, collects at most `max_output` bytes of its standard
// output and waits for it to end. Throws start_process's errors, and std::length_error when it
// writes more than `max_output` bytes (it is ended then).
ProgramRun run_program(const std::filesystem::path& program,
                       const std::vector<std::string>& arguments, size_t max_output);

}  // namespace companion

#endif  // COMPANION_CORE_PROCESS_H_
