// Private files on macOS and Linux: descriptors opened with O_NOFOLLOW, checked with fstat.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "companion/platform/private_file.h"

namespace companion {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

FileFacts facts_from(const struct stat& status) {
  FileFacts facts;
  facts.device = status.st_dev;
  facts.file = status.st_ino;
  facts.links = status.st_nlink;
  facts.size = status.st_size;
  facts.regular = S_ISREG(status.st_mode);
  facts.directory = S_ISDIR(status.st_mode);
  facts.link = S_ISLNK(status.st_mode);
  facts.mine = status.st_uid == ::geteuid();
  // The mask keeps the set-id and sticky bits too, so a folder with mode 02700 does not pass a
  // comparison with 0700.
  facts.mode = status.st_mode & 07777;
  return facts;
}

}  // namespace

std::optional<FileFacts> facts_at(const std::filesystem::path& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) {
    // ENOTDIR means a parent component is not a folder, so nothing can exist at this path either.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    fail(path.string());
  }
  return facts_from(status);
}

PrivateFile PrivateFile::open(const std::filesystem::path& path, Access access) {
  // O_NONBLOCK keeps the open from waiting for a peer when the path is a FIFO, so the caller gets
  // to check the file type. O_CLOEXEC keeps the descriptor out of programs executed later.
  int flags = (access == Access::read ? O_RDONLY : O_WRONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK |
              O_NOCTTY;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) fail(path.string());
  return PrivateFile(fd);
}

PrivateFile PrivateFile::create(const std::filesystem::path& path) {
  // The umask can only remove bits from 0600, never add access for others.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail(path.string());
  return PrivateFile(fd);
}

FileFacts PrivateFile::facts() const {
  struct stat status;
  if (::fstat(static_cast<int>(handle_), &status) != 0) fail("fstat");
  return facts_from(status);
}

std::string PrivateFile::read(size_t limit) {
  std::string bytes;
  char buffer[16384];
  while (bytes.size() < limit) {
    // The request shrinks near the end so that `limit` is never exceeded: a limit of 20000 allows
    // reads of at most 16384 and then, after a full first read, 3616 bytes.
    size_t want = std::min(sizeof buffer, limit - bytes.size());
    ssize_t got = ::read(static_cast<int>(handle_), buffer, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("read");
    if (got == 0) break;
    bytes.append(buffer, got);
  }
  return bytes;
}

void PrivateFile::replace_content(std::string_view bytes) {
  int fd = static_cast<int>(handle_);
  // Truncating does not move the file position. Without the seek, a write after earlier use would
  // leave a gap of zero bytes at the start.
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) < 0) fail("truncate");
  for (size_t done = 0; done < bytes.size();) {
    ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) fail("write");
    // A write may accept fewer bytes than offered; the next round continues after those already
    // taken.
    done += put;
  }
  if (::fsync(fd) != 0) fail("fsync");
}

void PrivateFile::close() {
  if (handle_ < 0) return;
  ::close(static_cast<int>(handle_));
  handle_ = -1;
}

void sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail(folder.string());
  int result = ::fsync(fd);
  // Saved before the descriptor is closed, since that call may overwrite errno.
  int error = errno;
  ::close(fd);
  if (result != 0) throw std::system_error(error, std::generic_category(), folder.string());
}

}  // namespace companion
