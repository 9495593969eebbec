// The picker's answer and the private, single-use result file through which the picker child
// hands it to the companion that started it. Both sides check the file's folder and the file
// itself (name, no link, one hard link, owner, owner-only permissions, identity around every
// open) before they trust it; the answer is never taken from the child's output. Stateless;
// any thread.
#ifndef COMPANION_PLATFORM_PICKER_RESULT_H_
#define COMPANION_PLATFORM_PICKER_RESULT_H_

#include <cstddef>
#include <filesystem>
#include <string>

#include "vantrel/json_text.h"

namespace companion {

// Prefix of the private temporary folder made for each pick inside the workspace.
inline constexpr const char* PICKER_FOLDER_PREFIX = ".ombriel-picker-";
// The result file's name inside that folder.
inline constexpr const char* RESULT_FILE = "result.json";
// The largest result file written or read.
inline constexpr size_t MAX_RESULT_BYTES = 262144;
// The longest path a result may carry, in characters.
inline constexpr size_t MAX_PATH_CHARACTERS = 32768;

// What the picker answers: the chosen absolute path (fallback false); "" with fallback false
// when the user cancelled; "" with fallback true when no native dialog could be shown.
struct PickerResult {
  std::string path;
  bool fallback = false;

  bool operator==(const PickerResult&) const = default;
};

// The result `value` holds: an object with exactly `path` (text) and `fallback` (a boolean).
// Throws ValidationError "The native picker returned an invalid result." for another shape,
// and "The native picker returned an invalid path." for a path longer than
// MAX_PATH_CHARACTERS, holding NUL, relative, or given with fallback true.
PickerResult validated_result(const vantrel::Json& value);

// `result` in the result file's form: compact JSON, pure ASCII (non-ASCII as \u escapes),
// `path` before `fallback`. Throws validated_result's "invalid path" message, also for a path
// that is not valid UTF-8.
std::string result_text(const PickerResult& result);

// Creates the empty result file (exclusively, owner-only) in `directory`, an existing folder
// whose name begins with PICKER_FOLDER_PREFIX, after making the folder owner-only; returns its
// path. Throws ValidationError "A private picker temporary directory is required.", "The
// picker temporary directory is unsafe." (a link, not a folder, or not resolving to itself),
// "The picker temporary directory must belong to this user.", the result-path checks' messages,
// and std::system_error (EEXIST when the file is already there).
std::filesystem::path create_result_file(const std::filesystem::path& directory);

// Replaces the content of the result file at `path` with result_text(`result`), forced to
// disk. Throws result_text's message, "The picker result
// is too large.", the result-path checks' messages ("A private picker result path is
// required.", "The picker result directory changed.", "The picker result must be a private
// regular file.", "The picker result must belong to this user.", "The picker result
// permissions are not private.", "The picker result file changed while being opened.") and
// std::system_error.
void write_result_file(const std::filesystem::path& path, const PickerResult& result);

// The validated result in the file at `path`. Throws the result-path checks' messages, "The
// picker result is too large." (over MAX_RESULT_BYTES), "The native picker returned an invalid
// result." for text that is not JSON (an empty file included), validated_result's messages and
// std::system_error.
PickerResult read_result_file(const std::filesystem::path& path);

}  // namespace companion

#endif  // COMPANION_PLATFORM_PICKER_RESULT_H_
