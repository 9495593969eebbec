// Owner-only files that pass information between processes of one user (the launch state, the
// picker's result): looking at a path without following it, opening it without following a
// final link, and comparing what was looked at with what was opened.
#ifndef COMPANION_PLATFORM_PRIVATE_FILE_H_
#define COMPANION_PLATFORM_PRIVATE_FILE_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace companion {

// What the owner-only checks need to know about one file-system object.
struct FileFacts {
  uint64_t device = 0;  // device number; the volume serial number on Windows
  uint64_t file = 0;    // inode number; the file index on Windows
  uint64_t links = 0;   // hard links to it
  uint64_t size = 0;    // bytes
  bool regular = false;
  bool directory = false;
  bool link = false;  // a symbolic link; on Windows any reparse point
  // Owned by this process's user. Always true on Windows, where the private-path verification
  // checks the owner instead.
  bool mine = true;
  unsigned mode = 0;  // permission bits (0 on Windows)

  // True when both describe the same object (device and file number).
  bool same_object(const FileFacts& other) const {
    return device == other.device && file == other.file;
  }
};

// The facts of `path` itself, never following a final link; nullopt when nothing is there.
// Throws std::system_error for any other failure. Thread-safe.
std::optional<FileFacts> facts_at(const std::filesystem::path& path);

// One open file, closed when destroyed. Move-only; one thread at a time.
class PrivateFile {
 public:
  enum class Access { read, write };

  // Opens the existing `path` for `access`, never through a final link (a link fails with
  // ELOOP, or with ERROR_CANT_ACCESS_FILE on Windows). Throws std::system_error.
  static PrivateFile open(const std::filesystem::path& path, Access access);
  // Creates `path` exclusively (failing with EEXIST when anything is there, a link included),
  // write-only, readable and writable by the owner only. Throws std::system_error.
  static PrivateFile create(const std::filesystem::path& path);

  PrivateFile(PrivateFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  PrivateFile& operator=(PrivateFile&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.handle_;
      other.handle_ = -1;
    }
    return *this;
  }
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;
  ~PrivateFile() { close(); }

  // The facts of the open file. Throws std::system_error.
  FileFacts facts() const;
  // Reads from the current position until the end or until `limit` bytes have arrived.
  // Throws std::system_error.
  std::string read(size_t limit);
  // Cuts the file to nothing, writes `bytes` and forces them to stable storage. Throws
  // std::system_error.
  void replace_content(std::string_view bytes);
  // Closes it now; safe to call more than once.
  void close();

 private:
  explicit PrivateFile(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = -1;  // a descriptor, or a HANDLE on Windows
};

// Forces the entries of `folder` (a rename into it) to stable storage. Does nothing on Windows,
// where a replacing rename is written through. Throws std::system_error.
void sync_folder(const std::filesystem::path& folder);

}  // namespace companion

#endif  // COMPANION_PLATFORM_PRIVATE_FILE_H_
