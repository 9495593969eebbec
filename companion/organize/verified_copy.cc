#include "companion/organize/verified_copy.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "companion/core/errors.h"
#include "companion/protocol/encoding.h"
#include "vantrel/digest.h"
#include "vantrel/errors.h"
#include "vantrel/file_read.h"
#include "vantrel/file_write.h"

namespace fs = std::filesystem;

namespace companion {
namespace {

[[noreturn]] void throw_system(int error, const fs::path& path) {
  throw vantrel::os_error(error, path.string());
}

// Opens the folder `name` in `parent`, creating it (0700) when missing, never through a link.
FileHandle enter_folder(int parent, const std::string& name, const fs::path& path) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) throw_system(errno, path);
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) {
      throw FileSafetyError("Destination contains a symbolic link: " + path.string());
    }
    if (errno == ENOTDIR) {
      throw FileSafetyError("Destination parent is not a directory: " + path.string());
    }
    throw_system(errno, path);
  }
  return FileHandle(fd);
}

// The folder that will hold the destination file, open, with its missing parents made (the
// destination root's own missing folders included), walked from the file-system root without
// following a link.
FileHandle destination_folder(const fs::path& root, const std::string& value) {
  const fs::path top = root.root_path();
  const int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw_system(errno, top);
  FileHandle folder(fd);
  std::vector<std::string> steps;
  for (const fs::path& part : root.relative_path()) {
    if (!part.empty()) steps.push_back(part.string());
  }
  const std::vector<std::string> parts = relative(value);
  steps.insert(steps.end(), parts.begin(), parts.end() - 1);
  fs::path path = top;
  for (const std::string& step : steps) {
    path /= step;
    folder = enter_folder(folder.get(), step, path);
  }
  return folder;
}

// A file being written in the destination folder before it has its final name: unnamed where
// the file system allows it, so that a process killed mid-copy leaves nothing behind, else
// under a hidden name of its own. Removed on destruction unless it was named.
class PendingFile {
 public:
  PendingFile(int folder, const fs::path& target) : folder_(folder), target_(target) {
    int fd = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      hidden_name_ = "." + target.filename().string() + ".ombriel-partial-" + random_uuid_hex();
      fd = ::openat(folder, hidden_name_.c_str(),
                    O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0) throw_system(errno, target);
    file_ = FileHandle(fd);
    identity_ = vantrel::signature_of(fd);
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() {
    if (!named_.empty()) return;
    if (!hidden_name_.empty()) remove_if_ours(hidden_name_);
  }

  int get() const { return file_.get(); }

  // Gives the file its final name, failing with "Destination already exists; nothing is
  // overwritten: ..." when anything has taken that name meanwhile.
  void name() {
    const std::string name = target_.filename().string();
    int result;
    if (hidden_name_.empty()) {
      result = ::linkat(file_.get(), "", folder_, name.c_str(), AT_EMPTY_PATH);
      if (result != 0 && (errno == ENOENT || errno == EPERM)) {
        // Without the capability for AT_EMPTY_PATH, the file is reached through /proc.
        const std::string self = "/proc/self/fd/" + std::to_string(file_.get());
        result = ::linkat(AT_FDCWD, self.c_str(), folder_, name.c_str(), AT_SYMLINK_FOLLOW);
      }
    } else {
      result = ::renameat2(folder_, hidden_name_.c_str(), folder_, name.c_str(), RENAME_NOREPLACE);
      if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
        result = ::linkat(folder_, hidden_name_.c_str(), folder_, name.c_str(), 0);
        if (result == 0) ::unlinkat(folder_, hidden_name_.c_str(), 0);
      }
    }
    if (result != 0) {
      if (errno == EEXIST) {
        throw FileSafetyError("Destination already exists; nothing is overwritten: " +
                              target_.string());
      }
      throw_system(errno, target_);
    }
    named_ = name;
  }

  // Takes the final name away again after a failure that followed naming, provided the name
  // still belongs to this file.
  void unname() {
    if (named_.empty()) return;
    remove_if_ours(named_);
    named_.clear();
  }

 private:
  void remove_if_ours(const std::string& name) {
    struct stat info;
    if (::fstatat(folder_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode) && info.st_dev == identity_.device &&
        info.st_ino == identity_.inode) {
      ::unlinkat(folder_, name.c_str(), 0);
    }
  }

  int folder_;
  fs::path target_;
  FileHandle file_;
  vantrel::FileSignature identity_;
  std::string hidden_name_;
  std::string named_;
};

// Streams `source` into `target`, returning the SHA-256 of what was written.
std::string copy_stream(int source, int target, const fs::path& path,
                        const ByteProgress& progress) {
  std::vector<char> buffer(vantrel::CHUNK_SIZE);
  vantrel::Sha256 digest;
  for (;;) {
    const ssize_t got = ::read(source, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_system(errno, path);
    }
    if (got == 0) break;
    digest.update(buffer.data(), static_cast<size_t>(got));
    vantrel::write_all(target, std::string_view(buffer.data(), static_cast<size_t>(got)), path);
    if (progress) progress(static_cast<uint64_t>(got));
  }
  return digest.hex_digest();
}

std::string read_back(int fd, const fs::path& path) {
  if (::lseek(fd, 0, SEEK_SET) != 0) throw_system(errno, path);
  vantrel::Sha256 digest;
  vantrel::feed_file(fd, digest);
  return digest.hex_digest();
}

}  // namespace

fs::path verified_copy(const CopyOrder& order, const ByteProgress& progress) {
  check_destination(order.destination_root, order.destination_relative);
  const FileHandle folder = destination_folder(order.destination_root, order.destination_relative);
  const fs::path target = check_destination(order.destination_root, order.destination_relative);
  const FileHandle source = open_source(order.source_root, order.source_relative);
  PendingFile pending(folder.get(), target);
  const std::string written = copy_stream(source.get(), pending.get(), target, progress);
  if (::fsync(pending.get()) != 0) throw_system(errno, target);
  if (written != order.sha256 ||
      file_hash(order.source_root, order.source_relative) != order.sha256) {
    throw ValidationError("Source changed while being copied.");
  }
  if (read_back(pending.get(), target) != order.sha256) {
    throw ValidationError("Destination checksum did not match the source.");
  }
  pending.name();
  if (::fsync(folder.get()) != 0) {
    const int error = errno;
    pending.unname();
    throw_system(error, target.parent_path());
  }
  return target;
}

}  // namespace companion
