// The operating-system lock that keeps a second companion process away from a workspace.
#ifndef COMPANION_LAUNCHER_WORKSPACE_LOCK_H_
#define COMPANION_LAUNCHER_WORKSPACE_LOCK_H_

#include <filesystem>

namespace companion {

// The lock file inside the workspace; it is never deleted.
inline constexpr const char* LOCK_FILE = ".companion.lock";

// Holds the workspace lock for as long as it lives (or until close()): an exclusive,
// non-blocking lock on ".companion.lock" (flock elsewhere; a one-byte range lock on Windows,
// where the file holds the single byte "0"). The handle is not inherited by child processes.
class WorkspaceLock {
 public:
  // Creates the workspace folder (0700) when missing and takes the lock. Throws WorkspaceBusy
  // when another process holds it, ValidationError "Workspace lock cannot be a symbolic link.",
  // and std::system_error / std::filesystem::filesystem_error for other system failures.
  explicit WorkspaceLock(const std::filesystem::path& root);
  WorkspaceLock(const WorkspaceLock&) = delete;
  WorkspaceLock& operator=(const WorkspaceLock&) = delete;
  ~WorkspaceLock();

  // Releases the lock; safe to call more than once.
  void close();

 private:
  int handle_ = -1;
};

}  // namespace companion

#endif  // COMPANION_LAUNCHER_WORKSPACE_LOCK_H_
