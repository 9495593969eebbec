// Reading a file that someone else may change or swap while we read it: an owned descriptor,
// the file's change signature, and streaming its bytes into a digest.
#ifndef VANTREL_FILE_READ_H_
#define VANTREL_FILE_READ_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/digest.h"

namespace vantrel {

// Files are read in pieces of this many bytes; no file is ever held whole in memory.
inline constexpr size_t CHUNK_SIZE = 1 << 20;

// Called after each piece with the number of bytes just read.
using ByteProgress = std::function<void(uint64_t bytes)>;

// An open file descriptor, closed when the handle is destroyed. Move-only; one thread at a time.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes the descriptor now; the handle is empty afterwards.
  void close();

 private:
  int fd_ = -1;
};

// (device, inode, size, modification time in nanoseconds): equal signatures taken before and
// after a read mean the same file was read unchanged.
struct FileSignature {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  bool regular = false;

  bool operator==(const FileSignature&) const = default;
};

// The signature of an open file. Throws ValidationError with the system's message on failure.
FileSignature signature_of(int fd);

// The signature of what `path` names now, not following a final link; nullopt when nothing is
// there. Throws ValidationError with the system's message on any other failure.
std::optional<FileSignature> signature_at(const std::filesystem::path& path);

// The same for the entry `name` of the folder open as `dir_fd` (which may be a path-only
// descriptor): no path is walked again.
std::optional<FileSignature> signature_at(int dir_fd, const char* name);

// Opens `path` read-only without following a final link and without blocking (a FIFO with a
// photo's name must not hang the caller). Returns an empty handle and sets errno on failure.
FileHandle open_no_follow(int dir_fd, const char* name);

// Reads `fd` from where it stands until the end of the file or until more than `limit` bytes
// have come, and returns them: more than `limit` bytes means the file is larger than `limit`,
// and the rest of it was never read. Throws ValidationError (os_error, naming `path`) when the
// system refuses.
std::string read_up_to(int fd, size_t limit, const std::filesystem::path& path);

// Opens the folder `name` under `dir_fd` (AT_FDCWD for a plain path) for walking and
// examining, not for reading, without following a final link. Returns an empty handle and
// sets errno on failure (ENOTDIR or ELOOP for a link).
FileHandle open_folder(int dir_fd, const char* name);

// One name in a folder listing with its type as the listing reports it (a DT_* value;
// DT_UNKNOWN when the file system does not say).
struct FolderEntry {
  std::string name;
  unsigned char type = 0;
};

// Lists the folder open as `dir_fd` (which may be a path-only descriptor), without "." and
// "..". Returns 0, or the errno value of the failure with `entries` incomplete.
int list_folder(int dir_fd, std::vector<FolderEntry>& entries);

// Streams `fd` from its current offset to its end into `digest`, one piece at a time through
// `buffer` (a CHUNK_SIZE buffer of its own when `buffer` is empty), calling `progress` (when
// set) after each piece. Returns the bytes read, in `buffer`, when a buffer was given and they
// all came in one piece (a small file, which a later reader then need not read again), else an
// empty view.
// Throws ValidationError with the system's message on a read error.
std::string_view feed_file(int fd, Sha256& digest, const ByteProgress& progress = {},
                           std::span<char> buffer = {});

}  // namespace vantrel

#endif  // VANTREL_FILE_READ_H_
