// Where the running program is installed; its data files ("assets", "models") lie beside it.
#ifndef COMPANION_CORE_EXECUTABLE_H_
#define COMPANION_CORE_EXECUTABLE_H_

#include <filesystem>

namespace companion {

// The absolute path of the running executable, links resolved. Throws std::system_error when
// the system cannot tell. Thread-safe.
std::filesystem::path executable_path();

}  // namespace companion

#endif  // COMPANION_CORE_EXECUTABLE_H_
