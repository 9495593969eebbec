// Path helpers shared by the library and the companion.
#ifndef VANTREL_PATHS_H_
#define VANTREL_PATHS_H_

#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel {

// Expands a leading "~" to the home folder and makes the path absolute against the current
// folder, normalised and without a trailing separator, resolving nothing, so that a check of
// its last component sees a link as a link. Throws ValidationError "A path cannot contain
// control characters." for text holding NUL or another control character. Thread-safe.
std::filesystem::path expand_absolute(const std::filesystem::path& value);

// True when `text` holds a C0 control character (NUL included) or DEL.
bool has_control_character(std::string_view text);

// True when `path` itself (its last component) is a symbolic link; never follows it.
bool is_link(const std::filesystem::path& path);

// True when `path` lies strictly below `root`, comparing whole components of the two paths as
// given (resolve both first when links matter).
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path);

// The library's containment check for one source of a photo folder: canonicalises `root`,
// joins `relative` onto it and returns that joined, unresolved path. Throws ImageLoadError
// "Refusing a symlink source: {relative}" when the joined path is itself a link, and
// "Source is missing or outside the photo folder: {relative}" when it does not exist or
// resolves outside the root; a missing root throws the system's not-found error as a
// ValidationError.
std::filesystem::path inside_root(const std::filesystem::path& root, const std::string& relative);

}  // namespace vantrel

#endif  // VANTREL_PATHS_H_
