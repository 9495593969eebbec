// Starting other programs without a shell.
#ifndef COMPANION_CORE_PROCESS_H_
#define COMPANION_CORE_PROCESS_H_

#include <filesystem>
#include <string>
#include <vector>

namespace companion {

// Starts `program` with `arguments` (not including the program name), standard output and
// error sent to the null device, and none of this process's other open files or sockets
// (workspace lock, listening socket, connections) passed on. Does not wait for it; returns its
// process id. Throws std::system_error when it cannot be started (the program's own failure to
// run, such as a missing file, included).
int start_process(const std::filesystem::path& program, const std::vector<std::string>& arguments);

}  // namespace companion

#endif  // COMPANION_CORE_PROCESS_H_
