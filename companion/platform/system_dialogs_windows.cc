// The Windows dialogs: user32's message box, the shell's folder browser and the common
// open-file dialog, on the picker child's main thread as a COM single-threaded apartment.
#include <windows.h>
// After windows.h, which they build on.
#include <commdlg.h>
#include <objbase.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include "companion/core/errors.h"
#include "companion/platform/system_dialogs.h"

namespace companion {

namespace {

constexpr DWORD PATH_CHARACTERS = 32768;

// The length is passed explicitly, so no terminating null is counted or written, and empty text
// gives a count of 0 and an empty string.
std::wstring wide(const std::string& text) {
  int count =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(count, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), count);
  return result;
}

// A length of -1 makes the count include the terminating null: a four-letter ASCII path reports 5,
// and the string is sized to 4. A count of 0 (failure) or 1 (empty text) gives "".
std::string narrow(const wchar_t* text) {
  int count = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (count <= 1) return "";
  std::string result(count - 1, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), count, nullptr, nullptr);
  return result;
}

std::string folder_dialog() {
  // The shell writes only the chosen folder's display name here; the full path comes from the item
  // list converted below.
  std::vector<wchar_t> display(PATH_CHARACTERS, L'\0');
  std::wstring title = wide(dialog_texts("folder").title);
  BROWSEINFOW browse{};
  browse.pszDisplayName = display.data();
  browse.lpszTitle = title.c_str();
  browse.ulFlags = BIF_RETURNONLYFSDIRS | BIF_EDITBOX | BIF_NEWDIALOGSTYLE;  // 0x51
  PIDLIST_ABSOLUTE chosen = SHBrowseForFolderW(&browse);
  if (chosen == nullptr) return "";
  std::vector<wchar_t> path(PATH_CHARACTERS, L'\0');
  BOOL converted = SHGetPathFromIDListEx(chosen, path.data(), PATH_CHARACTERS, GPFIDL_DEFAULT);
  // The shell hands over ownership of the item list, so it is freed before the check that may
  // throw.
  CoTaskMemFree(chosen);
  if (!converted) {
    throw ValidationError("Choose a filesystem folder, rather than a virtual location.");
  }
  return narrow(path.data());
}

std::string file_dialog() {
  // Label and pattern alternate, each ended by a null; the literal's own terminator adds the
  // second null that closes the list.
  static const wchar_t FILTER[] = L"Review records (*.jsonl)\0*.jsonl\0All files (*.*)\0*.*\0";
  std::vector<wchar_t> path(PATH_CHARACTERS, L'\0');
  std::wstring title = wide(dialog_texts("jsonl").title);
  OPENFILENAMEW open{};
  open.lStructSize = sizeof open;
  open.lpstrFilter = FILTER;
  open.nFilterIndex = 1;
  // The buffer starts zeroed because the dialog reads it as the initial file name before writing
  // the choice into it.
  open.lpstrFile = path.data();
  open.nMaxFile = PATH_CHARACTERS;
  open.lpstrTitle = title.c_str();
  open.lpstrDefExt = L"jsonl";
  open.Flags = OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST |
               OFN_EXPLORER | OFN_NODEREFERENCELINKS | OFN_DONTADDTORECENT;  // 0x0218180C
  // The call returns false both for a cancel and for a failure; only a failure leaves a nonzero
  // extended error.
  if (!GetOpenFileNameW(&open)) {
    if (CommDlgExtendedError() != 0)
      throw ValidationError("The native file picker could not open.");
    return "";
  }
  return narrow(path.data());
}

}  // namespace

bool show_system_message(const std::string& title, const std::string& message) {
  if (MessageBoxW(nullptr, wide(message).c_str(), wide(title).c_str(),
                  MB_OK | MB_ICONWARNING | MB_SETFOREGROUND) == 0) {
    throw ValidationError("The native startup message could not open.");
  }
  return true;
}

std::string run_system_picker(const std::string& kind) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    throw ValidationError("The native dialog could not initialize its UI thread.");
  }
  // Declared only after initialization succeeded, so each successful call is balanced once, even
  // when a dialog throws, and a failed one is never undone.
  struct Uninitialize {
    ~Uninitialize() { CoUninitialize(); }
  } uninitialize;
  return kind == "folder" ? folder_dialog() : file_dialog();
}

}  // namespace companion
