/*
 * Turns path text into absolute paths and judges whether one path lies below another by comparing
 * components. expand_absolute and is_within work without following links, while inside_root
 * combines is_link, canonicalisation and is_within. Nothing is remembered between calls, so an
 * answer describes the file system at that moment only.
 */
#include "vantrel/paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "vantrel/errors.h"

namespace vantrel {

namespace fs = std::filesystem;

fs::path expand_absolute(const fs::path& value) {
  std::string text = value.string();
  if (has_control_character(text)) {
    throw ValidationError("A path cannot contain control characters.");
  }
  // Only "~" alone or "~/..." is expanded; "~name/x" stays an ordinary relative name.
  if (!text.empty() && text[0] == '~' && (text.size() == 1 || text[1] == '/')) {
    const char* home = std::getenv("HOME");
    text = std::string(home ? home : "") + text.substr(1);
  }
  fs::path absolute = fs::absolute(fs::path(text)).lexically_normal();
  // "link/" names what the link points to for every system call; the link itself is checked.
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return absolute;
}

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

bool is_link(const fs::path& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

fs::path inside_root(const fs::path& root, const std::string& relative) {
  std::error_code error;
  fs::path canonical_root = fs::canonical(root, error);
  if (error) throw ValidationError(error.message() + ": " + root.string());
  fs::path joined = canonical_root / relative;
  // This test must come before canonical(), which follows the link and leaves no trace of it.
  if (is_link(joined)) throw ImageLoadError("Refusing a symlink source: " + relative);
  fs::path resolved = fs::canonical(joined, error);
  const std::string outside = "Source is missing or outside the photo folder: " + relative;
  if (error) throw ImageLoadError(outside);
  if (!is_within(canonical_root, resolved)) throw ImageLoadError(outside);
  return joined;
}

bool is_within(const fs::path& root, const fs::path& path) {
  // Whole components are compared, so /a/bc is not below /a/b. Equal paths exhaust both ranges and
  // give false. A root ending in a separator has an empty last component that matches nothing
  // below it.
  auto mismatch = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return mismatch.first == root.end() && mismatch.second != path.end();
}

}  // namespace vantrel
