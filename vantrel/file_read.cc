/*
 * Opens, identifies, lists and reads files through descriptors, without following a symbolic link
 * in the last path component. Failures surface in different ways: a missing name is an empty
 * optional, list_folder returns an errno value, the two open functions wrap whatever openat
 * returned, and the rest throw.
 */
#include "vantrel/file_read.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include "vantrel/errors.h"

namespace vantrel {
namespace {

[[noreturn]] void throw_system(int error, const std::string& what) { throw os_error(error, what); }

FileSignature signature(const struct stat& info) {
  // The modification time becomes one nanosecond count: 2 s and 5 ns give 2000000005.
  return FileSignature{
      info.st_dev, info.st_ino, static_cast<int64_t>(info.st_size),
      static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
      S_ISREG(info.st_mode)};
}

}  // namespace

FileHandle::~FileHandle() { close(); }

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void FileHandle::close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the handle empty, so closing again does nothing.
  fd_ = -1;
}

FileSignature signature_of(int fd) {
  struct stat info;
  if (::fstat(fd, &info) != 0) throw_system(errno, "an open file");
  return signature(info);
}

std::optional<FileSignature> signature_at(const std::filesystem::path& path) {
  return signature_at(AT_FDCWD, path.c_str());
}

std::optional<FileSignature> signature_at(int dir_fd, const char* name) {
  struct stat info;
  if (::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0) return signature(info);
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  throw_system(errno, name);
}

FileHandle open_no_follow(int dir_fd, const char* name) {
  // A failed open gives a handle holding -1. O_NONBLOCK keeps the open from waiting on a FIFO
  // without a writer.
  return FileHandle(
      ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

FileHandle open_folder(int dir_fd, const char* name) {
#ifdef O_PATH
  constexpr int kWalkOnly = O_PATH;
#else
  constexpr int kWalkOnly = O_RDONLY;
#endif
  return FileHandle(::openat(dir_fd, name, kWalkOnly | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

int list_folder(int dir_fd, std::vector<FolderEntry>& entries) {
  // Opens the folder anew because an O_PATH descriptor cannot be read; dir_fd stays open and
  // unmoved.
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved first, since close may change errno.
    const int error = errno;
    ::close(fd);
    return error;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> owned(dir, &::closedir);
  for (;;) {
    // readdir returns null both at the end and on failure; clearing errno makes the end return 0.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) return errno;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(FolderEntry{std::string(name), entry->d_type});
  }
}

std::string read_up_to(int fd, size_t limit, const std::filesystem::path& path) {
  std::string bytes;
  char buffer[1 << 16];
  // Stops once the limit is passed, so a result longer than `limit` tells the caller the file is
  // too large. With 100000, two full reads return 131072 bytes.
  while (bytes.size() <= limit) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno, path.string());
    }
    if (count == 0) break;
    bytes.append(buffer, static_cast<size_t>(count));
  }
  return bytes;
}

std::string_view feed_file(int fd, Sha256& digest, const ByteProgress& progress,
                           std::span<char> buffer) {
  std::unique_ptr<char[]> own;
  if (buffer.empty()) {
    own = std::make_unique_for_overwrite<char[]>(CHUNK_SIZE);
    buffer = {own.get(), CHUNK_SIZE};
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  size_t last = 0;  // the bytes of the last piece read
  for (int pieces = 0;;) {
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      throw_system(errno, "reading a file");
    }
    if (count == 0) {
      // The content is returned only if one read took it all into the caller's buffer; the local
      // buffer is freed on return, and later pieces overwrite earlier ones.
      return pieces == 1 && !own ? std::string_view(buffer.data(), last) : std::string_view();
    }
    ++pieces;
    last = static_cast<size_t>(count);
    digest.update(buffer.data(), last);
    if (progress) progress(static_cast<uint64_t>(count));
  }
}

}  // namespace vantrel
