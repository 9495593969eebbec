#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <filesystem>
#include <string>

#include "companion/core/errors.h"
#include "companion/platform/file_manager.h"

namespace companion {

void show_in_file_manager(const std::string& folder) {
  const std::wstring path =
      std::filesystem::path(std::u8string(folder.begin(), folder.end())).wstring();
  // ShellExecute answers a value above 32 on success and an error code at most 32 otherwise.
  const auto answer = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"explore", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (answer <= 32) {
    throw ValidationError("The file manager could not be opened: Windows error " +
                          std::to_string(answer));
  }
}

}  // namespace companion
