#include "vantrel/paths.h"

#include <sys/stat.h>

#include <cstdlib>
#include <algorithm>
#include <system_error>

#include "vantrel/errors.h"

namespace vantrel {

namespace fs = std::filesystem;

fs::path expand_absolute(const fs::path& value) {
  std::string text = value.string();
  if (!text.empty() && text[0] == '~' && (text.size() == 1 || text[1] == '/')) {
    const char* home = std::getenv("HOME");
    text = std::string(home ? home : "") + text.substr(1);
  }
  return fs::absolute(fs::path(text)).lexically_normal();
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
  if (is_link(joined)) throw ImageLoadError("Refusing a symlink source: " + relative);
  fs::path resolved = fs::canonical(joined, error);
  const std::string outside = "Source is missing or outside the photo folder: " + relative;
  if (error) throw ImageLoadError(outside);
  auto mismatch = std::mismatch(canonical_root.begin(), canonical_root.end(), resolved.begin(),
                                resolved.end());
  if (mismatch.first != canonical_root.end() || resolved == canonical_root) {
    throw ImageLoadError(outside);
  }
  return joined;
}

}  // namespace vantrel
