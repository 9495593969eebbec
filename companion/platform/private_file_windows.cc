// Private files on Windows: handles opened with FILE_FLAG_OPEN_REPARSE_POINT, so a link or
// junction is opened itself and refused rather than followed.
#include <windows.h>

#include <algorithm>
#include <system_error>

#include "companion/platform/private_file.h"

namespace companion {

namespace {

// The default argument is evaluated at each call, so it picks up the last error current there. A
// caller that does other work first must save the code and pass it.
[[noreturn]] void fail(const std::string& what, DWORD error = GetLastError()) {
  throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

HANDLE native(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

FileFacts facts_of(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information)) fail("GetFileInformationByHandle");
  FileFacts facts;
  facts.device = information.dwVolumeSerialNumber;
  // The index arrives as two 32-bit halves, and the high one is widened before the shift so no
  // bits are lost: high 1 and low 5 give 4294967301.
  facts.file =
      (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
  facts.links = information.nNumberOfLinks;
  facts.size = (static_cast<uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  DWORD attributes = information.dwFileAttributes;
  facts.link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  facts.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // A junction has both the link and the directory flag, so neither alone settles the type. The
  // disk test also excludes pipes and consoles.
  facts.regular = !facts.link && !facts.directory && GetFileType(handle) == FILE_TYPE_DISK;
  return facts;
}

HANDLE open_handle(const std::filesystem::path& path, DWORD access, DWORD disposition,
                   DWORD extra_flags) {
  // Sharing read and write lets the path be opened again while a handle is held. Delete access is
  // not shared, so a file held open for reading or writing cannot be deleted or renamed meanwhile.
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                     FILE_FLAG_OPEN_REPARSE_POINT | extra_flags, nullptr);
}

}  // namespace

std::optional<FileFacts> facts_at(const std::filesystem::path& path) {
  // Windows opens a folder only with backup semantics, and asking for attributes alone avoids
  // requesting access to the content.
  HANDLE handle =
      open_handle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (handle == INVALID_HANDLE_VALUE) {
    // Kept immediately, because building the text for the exception could change the last error.
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    fail(path.string(), error);
  }
  try {
    FileFacts facts = facts_of(handle);
    CloseHandle(handle);
    return facts;
  } catch (...) {
    // The raw handle has no owning object here, so the failure path must close it too.
    CloseHandle(handle);
    throw;
  }
}

PrivateFile PrivateFile::open(const std::filesystem::path& path, Access access) {
  HANDLE handle = open_handle(path, access == Access::read ? GENERIC_READ : GENERIC_WRITE,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (handle == INVALID_HANDLE_VALUE) fail(path.string());
  // Wrapped before the link check so that the destructor closes the handle if that check throws.
  PrivateFile file(reinterpret_cast<intptr_t>(handle));
  // A reparse point opened as itself is not the file it stands for.
  if (file.facts().link) fail(path.string(), ERROR_CANT_ACCESS_FILE);
  return file;
}

PrivateFile PrivateFile::create(const std::filesystem::path& path) {
  HANDLE handle = open_handle(path, GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
  if (handle == INVALID_HANDLE_VALUE) fail(path.string());
  return PrivateFile(reinterpret_cast<intptr_t>(handle));
}

FileFacts PrivateFile::facts() const { return facts_of(native(handle_)); }

std::string PrivateFile::read(size_t limit) {
  std::string bytes;
  char buffer[16384];
  while (bytes.size() < limit) {
    DWORD want = static_cast<DWORD>(std::min(sizeof buffer, limit - bytes.size()));
    DWORD got = 0;
    if (!ReadFile(native(handle_), buffer, want, &got, nullptr)) fail("ReadFile");
    // A successful read of zero bytes marks the end of the file.
    if (got == 0) break;
    bytes.append(buffer, got);
  }
  return bytes;
}

void PrivateFile::replace_content(std::string_view bytes) {
  HANDLE handle = native(handle_);
  LARGE_INTEGER start{};
  // SetEndOfFile cuts at the current position, so the pointer must go to the start first; the
  // writes below then begin there as well.
  if (!SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) || !SetEndOfFile(handle)) {
    fail("SetEndOfFile");
  }
  for (size_t done = 0; done < bytes.size();) {
    DWORD put = 0;
    // Pieces of at most 1 MiB keep the length within a DWORD: 2.5 MiB goes out as 1, 1 and 0.5 MiB
    // if each write is complete.
    DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 20));
    if (!WriteFile(handle, bytes.data() + done, want, &put, nullptr)) fail("WriteFile");
    done += put;
  }
  if (!FlushFileBuffers(handle)) fail("FlushFileBuffers");
}

void PrivateFile::close() {
  // INVALID_HANDLE_VALUE has the same value, -1, so one marker covers both a closed and a never
  // opened file.
  if (handle_ == -1) return;
  CloseHandle(native(handle_));
  handle_ = -1;
}

void sync_folder(const std::filesystem::path&) {}

}  // namespace companion
