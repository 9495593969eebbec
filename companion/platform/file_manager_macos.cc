#include <string>

#include "companion/core/errors.h"
#include "companion/core/process.h"
#include "companion/platform/file_manager.h"

namespace companion {

void show_in_file_manager(const std::string& folder) {
  // `open` hands a folder to the Finder; the path is one argument, never read by a shell, and
  // starts with "/", so it cannot be taken for an option.
  ProgramRun run;
  try {
    run = run_program("/usr/bin/open", {folder}, 4096);
  } catch (const std::exception& error) {
    throw ValidationError(std::string("The file manager could not be opened: ") + error.what());
  }
  if (run.status != 0) {
    throw ValidationError("The file manager could not be opened: open ended with status " +
                          std::to_string(run.status));
  }
}

}  // namespace companion
