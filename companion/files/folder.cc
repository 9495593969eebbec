/*
 * Settles what a user-named folder really is: blank text and links are refused on the path as
 * given, then the path is resolved, and the folder and root tests run on the result.
 */
#include "companion/files/folder.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "companion/core/errors.h"
#include "vantrel/paths.h"

namespace companion {

namespace fs = std::filesystem;

fs::path folder(const fs::path& value) {
  const std::string text = value.string();
  // True for an empty path as well, since all_of holds on an empty range.
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); })) {
    throw FileSafetyError("Choose a folder first.");
  }
  fs::path absolute = vantrel::expand_absolute(value);
  // Must precede canonical(), which follows links and would hide that one was named.
  if (vantrel::is_link(absolute)) {
    throw FileSafetyError("Choose the actual folder, rather than a symbolic link.");
  }
  std::error_code error;
  fs::path resolved = fs::canonical(absolute, error);
  if (error) throw ValidationError(error.message() + ": " + absolute.string());
  if (!fs::is_directory(resolved, error)) throw FileSafetyError("That path is not a folder.");
  if (resolved == resolved.root_path()) {
    throw FileSafetyError("Choose a photo folder, rather than a whole drive.");
  }
  return resolved;
}

}  // namespace companion
