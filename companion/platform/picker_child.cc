/*
 * Runs one pick in a child process and turns its outcome into an answer for the user. A private
 * folder and an empty result file are made first; then the child is started, waited for, ended
 * with its process group and reaped, and only after that is the file read. Once the kind is
 * accepted, standard exceptions become a fallback answer instead of reaching the caller.
 */
#include "companion/platform/picker_child.h"

#include <stdlib.h>

#include <system_error>

#include "companion/core/errors.h"
#include "companion/core/process.h"
#include "companion/platform/picker_result.h"

namespace companion {

namespace fs = std::filesystem;

namespace {

// A new owner-only folder for one pick, removed with its content when this goes away.
class PickerFolder {
 public:
  explicit PickerFolder(const fs::path& workspace) {
    std::string pattern = (workspace / (std::string(PICKER_FOLDER_PREFIX) + "XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so it needs a writable string, which
    // afterwards holds the real folder name.
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), pattern);
    }
    path_ = pattern;
  }
  ~PickerFolder() {
    // The error-code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  PickerFolder(const PickerFolder&) = delete;
  PickerFolder& operator=(const PickerFolder&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

PickerAnswer run_picker(const fs::path& workspace, const std::string& kind, const fs::path& program,
                        std::chrono::milliseconds limit) {
  if (kind != "folder" && kind != "jsonl") throw ValidationError("Unknown picker type.");
  const PickerAnswer failed{"", true, "Paste the folder path below to continue."};
  try {
    PickerFolder folder(workspace);
    fs::path result = create_result_file(folder.path());
    int child = start_process(program, {"--pick", kind, "--pick-result", result.string()},
                              {.own_group = true});
    std::optional<int> status;
    try {
      status = wait_process(child, limit);
    } catch (...) {
      end_process_group(child);
      reap_process(child);
      throw;
    }
    // A dialog program the child started is ended with it, also after a crash of the child.
    end_process_group(child);
    reap_process(child);
    if (!status) return failed;
    if (*status != 0) {
      return {"", true,
              "The folder picker is unavailable in this build. Paste the folder path below."};
    }
    // This must happen while `folder` is in scope, because its destructor deletes the result file.
    PickerResult picked = read_result_file(result);
    return {picked.path, picked.fallback, ""};
  } catch (const std::exception&) {
    return failed;
  }
}

}  // namespace companion
