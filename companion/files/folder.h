// The folder check applied before trusting any folder the user names.
#ifndef COMPANION_FILES_FOLDER_H_
#define COMPANION_FILES_FOLDER_H_

#include <filesystem>

namespace companion {

// Returns the canonical absolute path of `value`. Throws FileSafetyError "Choose a folder
// first." for blank input, "Choose the actual folder, rather than a symbolic link." when the
// path itself is a link, "That path is not a folder." and "Choose a photo folder, rather than a
// whole drive."; a missing path throws the system's not-found error as a ValidationError.
// A leading "~" is the home folder; a trailing separator is ignored, so "link/" is refused
// as a link; text with a control character throws ValidationError "A path cannot contain
// control characters.". Thread-safe.
std::filesystem::path folder(const std::filesystem::path& value);

}  // namespace companion

#endif  // COMPANION_FILES_FOLDER_H_
