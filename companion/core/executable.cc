/*
 * Asks the operating system for the running program's path, with one branch per platform chosen at
 * compile time.
 */
#include "companion/core/executable.h"

#include <system_error>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace companion {

std::filesystem::path executable_path() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // With a size of 0 this call fails but stores the needed length in size, from which the buffer
  // is then made.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1);
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return std::filesystem::canonical(buffer.data());
#elif defined(_WIN32)
  std::vector<wchar_t> buffer(32768);
  DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (length == 0) throw std::system_error(GetLastError(), std::system_category());
  // The returned length excludes the closing null, so the path takes exactly that many characters.
  return std::filesystem::canonical(std::wstring(buffer.data(), length));
#else
  return std::filesystem::read_symlink("/proc/self/exe");
#endif
}

}  // namespace companion
