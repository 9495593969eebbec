// Owner-only paths on Windows, where there are no permission bits: a security descriptor whose
// owner is this process's user and whose protected access list holds one entry, full access
// for the Owner Rights principal (S-1-3-4). Defined on Windows only; callers use them behind
// the same platform guard. Stateless; any thread.
#ifndef COMPANION_PLATFORM_PRIVATE_PATH_H_
#define COMPANION_PLATFORM_PRIVATE_PATH_H_

#include <filesystem>

namespace companion {

// Gives the existing folder `path` the owner-only descriptor, its entry inherited by what is
// created inside. Throws ValidationError "The private Windows path could not be secured." or
// "The current Windows account could not be identified.".
void secure_windows_directory(const std::filesystem::path& path);

// Gives the existing file `path` the owner-only descriptor (entry not inheritable). Throws as
// secure_windows_directory.
void secure_windows_file(const std::filesystem::path& path);

// Returns when `path` carries exactly the owner-only descriptor (either inheritance). Throws
// ValidationError "The private Windows path security could not be verified.", "... is not
// owner-only.", "... belongs to another account.", "... inherits access from another
// location." or "... grants access to another account.". Changes nothing.
void validate_windows_private_path(const std::filesystem::path& path);

}  // namespace companion

#endif  // COMPANION_PLATFORM_PRIVATE_PATH_H_
