/*
 * Carries one picker answer between two processes through a small JSON file that is checked as
 * strictly as its content. The starting side creates the file empty, the child replaces its
 * content, and the starting side reads it back. Both directions go through the same open step,
 * which compares the path's facts before and after the open with those of the open handle. The
 * same path rules apply when a result is written and when it is read, so neither side relies on
 * the other having checked.
 */
#include "companion/platform/picker_result.h"

#include <system_error>

#include "companion/core/errors.h"
#include "companion/platform/private_file.h"

#if defined(_WIN32)
#include "companion/platform/private_path.h"
#endif

namespace companion {

namespace fs = std::filesystem;
using vantrel::Json;

namespace {

// Characters (code points) of the UTF-8 text `text`.
size_t characters(const std::string& text) {
  size_t count = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, so counting the others counts code points:
  // the bytes C3 A9 form one character, and only C3 is counted.
  for (unsigned char byte : text) count += (byte & 0xC0) != 0x80;
  return count;
}

void check_path(const std::string& path, bool fallback) {
  // An empty path is valid with either flag, as a cancel or a fallback; a non-empty one must be
  // absolute and come with fallback false.
  if (characters(path) > MAX_PATH_CHARACTERS || path.find('\0') != std::string::npos ||
      (!path.empty() && !fs::path(path).is_absolute()) || (fallback && !path.empty())) {
    throw ValidationError("The native picker returned an invalid path.");
  }
}

// True when `folder` is a real folder, not a link, that resolves to exactly itself.
bool is_real_folder(const fs::path& folder, const std::optional<FileFacts>& facts) {
  if (!facts || !facts->directory || facts->link) return false;
  std::error_code error;
  // The link flag describes only the last component. Resolving the whole path also exposes a link
  // higher up, since the result then differs from `folder`.
  fs::path resolved = fs::canonical(folder, error);
  return !error && resolved == folder;
}

bool has_prefix(const fs::path& folder) {
  return folder.filename().string().starts_with(PICKER_FOLDER_PREFIX);
}

// Checks the result path and its folder as both sides require; returns the file's facts.
FileFacts checked_result_path(const fs::path& path) {
  fs::path folder = path.parent_path();
  if (!path.is_absolute() || path.filename() != RESULT_FILE || !has_prefix(folder)) {
    throw ValidationError("A private picker result path is required.");
  }
  std::optional<FileFacts> folder_facts = facts_at(folder);
  if (!is_real_folder(folder, folder_facts)) {
    throw ValidationError("The picker result directory changed.");
  }
  std::optional<FileFacts> file = facts_at(path);
  if (!file || !file->regular || file->link || file->links != 1) {
    throw ValidationError("The picker result must be a private regular file.");
  }
#if defined(_WIN32)
  validate_windows_private_path(folder);
  validate_windows_private_path(path);
#else
  if (!folder_facts->mine || !file->mine) {
    throw ValidationError("The picker result must belong to this user.");
  }
  if (folder_facts->mode != 0700 || file->mode != 0600) {
    throw ValidationError("The picker result permissions are not private.");
  }
#endif
  return *file;
}

// The result file opened for `access` after the path checks, and still the checked file after
// the open.
PrivateFile open_result(const fs::path& path, PrivateFile::Access access) {
  const char* changed = "The picker result file changed while being opened.";
  FileFacts checked = checked_result_path(path);
  PrivateFile file = PrivateFile::open(path, access);
  // These facts come from the handle, so they describe the object that will be read or written
  // even if the name now leads elsewhere.
  FileFacts opened = file.facts();
  if (!opened.regular || opened.links != 1 || !opened.same_object(checked)) {
    throw ValidationError(changed);
  }
  // The second look at the path catches a name, folder or permission that changed between the
  // first check and the open.
  if (!checked_result_path(path).same_object(opened)) throw ValidationError(changed);
  return file;
}

}  // namespace

PickerResult validated_result(const Json& value) {
  // The order matters: the members are indexed only once both are known to exist. A size of 2 with
  // both names present also rules out extra members.
  if (!value.is_object() || value.size() != 2 || !value.contains("path") ||
      !value.contains("fallback") || !value["path"].is_string() ||
      !value["fallback"].is_boolean()) {
    throw ValidationError("The native picker returned an invalid result.");
  }
  PickerResult result{value["path"], value["fallback"]};
  check_path(result.path, result.fallback);
  return result;
}

fs::path create_result_file(const fs::path& directory) {
  if (!directory.is_absolute() || !has_prefix(directory)) {
    throw ValidationError("A private picker temporary directory is required.");
  }
  std::optional<FileFacts> facts = facts_at(directory);
  if (!is_real_folder(directory, facts)) {
    throw ValidationError("The picker temporary directory is unsafe.");
  }
#if defined(_WIN32)
  secure_windows_directory(directory);
#else
  if (!facts->mine) {
    throw ValidationError("The picker temporary directory must belong to this user.");
  }
  fs::permissions(directory, fs::perms::owner_all, fs::perm_options::replace);
#endif
  fs::path path = directory / RESULT_FILE;
  // Closed at once because only an empty file is needed here; reader and writer each open it again
  // by path.
  PrivateFile::create(path).close();
#if defined(_WIN32)
  try {
    // A file that merely inherits the folder's entry has no protected access list, and
    // checked_result_path would refuse it.
    secure_windows_file(path);
  } catch (...) {
    std::error_code ignored;
    fs::remove(path, ignored);
    throw;
  }
#endif
  checked_result_path(path);
  return path;
}

std::string result_text(const PickerResult& result) {
  check_path(result.path, result.fallback);
  try {
    nlohmann::ordered_json object = {{"path", result.path}, {"fallback", result.fallback}};
    // The arguments ask for a single line, escaped non-ASCII and an exception on invalid UTF-8,
    // which the handler below translates.
    return object.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::ordered_json::type_error&) {
    // A file name that is not valid UTF-8 cannot travel as JSON text.
    throw ValidationError("The native picker returned an invalid path.");
  }
}

void write_result_file(const fs::path& path, const PickerResult& result) {
  std::string bytes = result_text(result);
  // The character limit alone does not ensure this: 32768 characters outside the basic plane
  // become 12-byte escape pairs, 393216 bytes. Checking before the open leaves the file untouched
  // on refusal.
  if (bytes.size() > MAX_RESULT_BYTES) throw ValidationError("The picker result is too large.");
  PrivateFile file = open_result(path, PrivateFile::Access::write);
  file.replace_content(bytes);
  file.close();
}

PickerResult read_result_file(const fs::path& path) {
  const char* too_large = "The picker result is too large.";
  PrivateFile file = open_result(path, PrivateFile::Access::read);
  if (file.facts().size > MAX_RESULT_BYTES) throw ValidationError(too_large);
  // One byte beyond the limit is requested, so a file that grew after the size check shows up as
  // 262145 bytes without being read in full.
  std::string bytes = file.read(MAX_RESULT_BYTES + 1);
  file.close();
  if (bytes.size() > MAX_RESULT_BYTES) throw ValidationError(too_large);
  Json value = Json::parse(bytes, nullptr, false);
  if (value.is_discarded()) throw ValidationError("The native picker returned an invalid result.");
  return validated_result(value);
}

}  // namespace companion
