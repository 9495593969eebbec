/*
 * Takes an exclusive lock on a file in the workspace and holds it by keeping the descriptor open.
 * The constructor either ends with the lock held or throws; close(), which the destructor also
 * calls, gives it up. A handle_ of -1 means nothing is held.
 */
#include "companion/launcher/workspace_lock.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "companion/core/errors.h"
#include "vantrel/paths.h"

#if defined(_WIN32)
#include <io.h>
#include <sys/locking.h>
#include <sys/stat.h>
#else
#include <sys/file.h>
#include <unistd.h>
#endif

namespace companion {

namespace fs = std::filesystem;

WorkspaceLock::WorkspaceLock(const fs::path& root) {
  // True only when a folder was made, so the permissions of an existing folder stay as they are.
  if (fs::create_directories(root)) {
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
  }
  fs::path path = root / LOCK_FILE;
  if (vantrel::is_link(path)) throw ValidationError("Workspace lock cannot be a symbolic link.");
#if defined(_WIN32)
  handle_ = ::_wopen(path.c_str(), _O_RDWR | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                     _S_IREAD | _S_IWRITE);
  if (handle_ < 0) throw std::system_error(errno, std::generic_category(), path.string());
  if (::_filelengthi64(handle_) == 0) ::_write(handle_, "0", 1);
  ::_lseeki64(handle_, 0, SEEK_SET);
  if (::_locking(handle_, _LK_NBLCK, 1) != 0) {
    close();
    throw WorkspaceBusy();
  }
#else
  handle_ = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (handle_ < 0) {
    if (errno == ELOOP) throw ValidationError("Workspace lock cannot be a symbolic link.");
    throw std::system_error(errno, std::generic_category(), path.string());
  }
  if (::flock(handle_, LOCK_EX | LOCK_NB) != 0) {
    // The destructor does not run for a constructor that throws, so the descriptor must be closed
    // here.
    close();
    throw WorkspaceBusy();
  }
#endif
}

WorkspaceLock::~WorkspaceLock() { close(); }

void WorkspaceLock::close() {
  if (handle_ < 0) return;
#if defined(_WIN32)
  ::_close(handle_);
#else
  ::close(handle_);
#endif
  handle_ = -1;
}

}  // namespace companion
