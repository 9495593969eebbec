// The bounded file facility: every read of a user's photo folder and every check before a file
// is created in a user's folder goes through here. It never creates, changes or deletes
// anything and holds no state; every operation is thread-safe.
//
// Every refusal is a FileSafetyError with a message for the user; operating-system errors that
// are not named (no permission, a folder that cannot be listed) are ValidationErrors carrying
// the system's message. Checks detect concurrent change rather than prevent it: identities and
// change signatures are compared before and after each open and read.
#ifndef COMPANION_FILES_FILES_H_
#define COMPANION_FILES_FILES_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/file_read.h"
#include "vantrel/inventory.h"

namespace companion {

using vantrel::ByteProgress;
using vantrel::FileHandle;

// A photo's source relative paths, in code-point order, each mapped to the SHA-256 of its
// bytes as 64 lowercase hex digits.
using SourceHashes = std::map<std::string, std::string>;

// The components of the "/"-separated relative path `value`. Throws "A safe relative file path
// is required." for empty text or text holding a backslash or NUL, and "A file path must stay
// inside its selected folder." for an absolute path or an empty, ".", ".." or colon-holding
// component.
std::vector<std::string> relative(std::string_view value);

// `root` joined with the components of `value`, after walking them from `root` without
// following any link: every component but the last must be a real folder and the last a
// regular file. Throws "The selected folder changed. Add it again before continuing." when
// `root` is no longer a real folder that resolves to itself, then "File is missing: {value}",
// "Symbolic links and reparse points are skipped: {value}", "A parent is not a directory:
// {value}", "Not a regular file: {value}" or "File is outside its selected folder: {value}".
std::filesystem::path inside(const std::filesystem::path& root, std::string_view value);

// The canonical folder for a destination the user typed, with the names that do not exist yet
// appended; nothing is created. Throws "Choose a destination folder first.", "Destination
// contains a broken symbolic link.", "Destination must be a real folder." or the folder check's
// messages.
std::filesystem::path safe_destination_root(std::string_view value);

// The full path at which the new file or folder `value` may be created below the destination
// root `root`; nothing is created. Throws the relative-path messages, then "Destination
// contains a symbolic link: {current}", "Destination parent is not a directory: {current}",
// "Destination already exists; nothing is overwritten: {current}" or "Destination escaped its
// selected folder.".
std::filesystem::path check_destination(const std::filesystem::path& root, std::string_view value);

// The source file `value` under `root`, opened read-only, never through a link and never
// blocking. The caller owns the handle. Throws inside's messages, or "The source changed while
// it was opened." when what was opened is not the regular file that was checked.
FileHandle open_source(const std::filesystem::path& root, std::string_view value);

// A source file's size in bytes and modification time in nanoseconds, as examined.
struct SourceState {
  int64_t size = 0;
  int64_t mtime_ns = 0;

  bool operator==(const SourceState&) const = default;
};

// For each relative path of `values` under `root`, the size and modification time of the file
// it names now, reached as `inside` reaches it (no link followed, every parent a real folder
// that resolves inside `root`, the last a regular file) and examined without being opened; or
// nullopt when it cannot be reached or examined. Never throws for a file: each folder is walked
// once for all of its files, which are examined relative to the folder the walk opened, and
// walked again afterwards, so a folder or root swapped meanwhile leaves its files nullopt.
std::vector<std::optional<SourceState>> examine_sources(const std::filesystem::path& root,
                                                        const std::vector<std::string>& values);

// Called with a source's root-relative path, its open descriptor and, when the whole file came
// in one read (a small file), those bytes (else empty; they live until the call returns), once
// the file is hashed, to read more of the same file; the check that the file did not change
// covers that reading too.
using ReadAlso = std::function<void(std::string_view value, int fd, std::string_view whole)>;

// The SHA-256 of the whole file `value` under `root`, read in 1 MiB pieces; `progress` (when
// set) hears of each piece, and `read_also` (when set) reads the open file afterwards. Throws
// open_source's messages, what `read_also` throws, or "Source changed during checksum: {value}"
// when the file's identity, size or modification time moved while it was read.
std::string file_hash(const std::filesystem::path& root, std::string_view value,
                      const ByteProgress& progress = {}, const ReadAlso& read_also = {});

// file_hash of every source of `photo` under the library root `root`; the first failure fails
// the whole map.
SourceHashes source_hashes(const std::filesystem::path& root, const vantrel::InventoryRecord& photo,
                           const ByteProgress& progress = {}, const ReadAlso& read_also = {});

struct Checked;

// The folders of one library root, each walked and checked as `inside` does the first time one
// of its files is hashed, then held open for the others: a scan of thousands of files in a few
// folders would otherwise walk and resolve every file's path again. Files are opened relative to
// the folder held, so a folder renamed or swapped for a link afterwards cannot lead elsewhere;
// each file is still examined and checked for change as file_hash does. Meant to live for one
// pass over the library. Thread-safe.
class LibraryFolders {
 public:
  // Throws "The selected folder changed. Add it again before continuing." when `root` is no
  // longer a real folder that resolves to itself.
  explicit LibraryFolders(std::filesystem::path root);
  ~LibraryFolders();
  LibraryFolders(const LibraryFolders&) = delete;
  LibraryFolders& operator=(const LibraryFolders&) = delete;

  // file_hash and source_hashes through the held folders, with their messages.
  std::string file_hash(std::string_view value, const ByteProgress& progress = {},
                        const ReadAlso& read_also = {});
  SourceHashes source_hashes(const vantrel::InventoryRecord& photo,
                             const ByteProgress& progress = {}, const ReadAlso& read_also = {});

 private:
  const std::filesystem::path root_;
  std::mutex lock_;
  // Each folder's relative path ("" for the root) to its walk.
  std::map<std::string, std::shared_ptr<const Checked>, std::less<>> folders_;
};

// The SHA-256 of `hashes` written as pure-ASCII JSON (sorted keys, no whitespace, non-ASCII as
// lowercase \u escapes, surrogate pairs beyond U+FFFF), as 64 lowercase hex digits. A rescan
// compares it with the stored value, so this form must never change.
std::string fingerprint(const SourceHashes& hashes);

// The root-relative paths of the photo's XMP sidecars (a source's case-folded stem + ".xmp",
// in any letter case, beside it), each checked with inside, in code-point order. Throws
// inside's messages or "Multiple sidecars have the same name: {source}".
std::vector<std::string> sidecars(const std::filesystem::path& root,
                                  const vantrel::InventoryRecord& photo);

}  // namespace companion

#endif  // COMPANION_FILES_FILES_H_
