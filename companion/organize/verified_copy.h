// The organizer's copy of one original into a destination folder: a new file that appears
// under its final name only once every byte is written, flushed and verified, and that never
// takes the place of anything already there.
#ifndef COMPANION_ORGANIZE_VERIFIED_COPY_H_
#define COMPANION_ORGANIZE_VERIFIED_COPY_H_

#include <filesystem>
#include <string>

#include "companion/files/files.h"

namespace companion {

// Which file to copy where, and the SHA-256 (64 lowercase hex digits) its bytes must have.
struct CopyOrder {
  std::filesystem::path source_root;
  std::string source_relative;
  std::filesystem::path destination_root;
  std::string destination_relative;
  std::string sha256;
};

// Copies the source to the destination and returns the destination's full path. The missing
// parent folders are created (0700, never through a link; they stay even when the copy
// fails). The bytes go into an unnamed file in the destination folder (a hidden, uniquely
// named one where the file system cannot make unnamed files), are hashed as they are written
// and read back after being forced to disk; only then is the file given its name, which fails
// rather than replace anything. The new file has permission 0600 and the time of copying.
// `progress` hears of every piece copied. Throws check_destination's and open_source's
// messages, ValidationError "Source changed while being copied." when the stream or the source
// no longer hashes to `sha256`, "Destination checksum did not match the source." when the read
// back does not, and the system's errors; after a failure no part of the copy is left under
// its final name. Thread-safe for different destinations.
std::filesystem::path verified_copy(const CopyOrder& order, const ByteProgress& progress = {});

}  // namespace companion

#endif  // COMPANION_ORGANIZE_VERIFIED_COPY_H_
