// Owner-only paths on Windows through the security functions of advapi32.
#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "companion/core/errors.h"
#include "companion/platform/private_path.h"

namespace companion {

namespace {

constexpr DWORD OWNER_ONLY_ACCESS = 0x1F01FF;  // FILE_ALL_ACCESS
constexpr const wchar_t* OWNER_RIGHTS = L"S-1-3-4";

// Memory the security functions hand out; released with LocalFree.
struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalFreer>;

// The user of this process's access token; `sid` points into `buffer`.
struct CurrentUser {
  // Moving the struct keeps this storage and so keeps `sid` valid; a copy's `sid` would still
  // point into the original's buffer.
  std::vector<unsigned char> buffer;
  PSID sid = nullptr;
};

CurrentUser current_user() {
  const char* failure = "The current Windows account could not be identified.";
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) throw ValidationError(failure);
  CurrentUser user;
  DWORD size = 0;
  // This call is expected to fail: without a buffer it only reports the size needed, and a size
  // still 0 means that even this did not work.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size != 0) {
    user.buffer.resize(size);
    if (GetTokenInformation(token, TokenUser, user.buffer.data(), size, &size)) {
      user.sid = reinterpret_cast<TOKEN_USER*>(user.buffer.data())->User.Sid;
    }
  }
  // Closed before the failure is thrown, so the token is released on either outcome.
  CloseHandle(token);
  if (user.sid == nullptr) throw ValidationError(failure);
  return user;
}

void make_private(const std::filesystem::path& path, bool inheritable) {
  const char* failure = "The private Windows path could not be secured.";
  // P blocks entries inherited from the parent, and the single A entry grants full access (FA) to
  // Owner Rights (OW). OICI passes that entry on to files and folders created inside.
  const wchar_t* text = inheritable ? L"D:P(A;OICI;FA;;;OW)" : L"D:P(A;;FA;;;OW)";
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &raw, nullptr)) {
    throw ValidationError(failure);
  }
  // `dacl` will point into this block, so the owner must live until SetNamedSecurityInfoW has
  // returned.
  LocalMemory descriptor(raw);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  // A null access list would mean unrestricted access for everyone, so it counts as a failure.
  if (!GetSecurityDescriptorDacl(raw, &present, &dacl, &defaulted) || !present || !dacl) {
    throw ValidationError(failure);
  }
  CurrentUser user = current_user();
  // The function takes a pointer to non-const text, hence a local copy of the name.
  std::wstring name = path.wstring();
  // Owner and access list are set together because the entry grants access to whoever owns the
  // object; it is private to this user only when the owner is this user.
  DWORD result = SetNamedSecurityInfoW(
      name.data(), SE_FILE_OBJECT,
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      user.sid, nullptr, dacl, nullptr);
  if (result != ERROR_SUCCESS) throw ValidationError(failure);
}

}  // namespace

void secure_windows_directory(const std::filesystem::path& path) { make_private(path, true); }

void secure_windows_file(const std::filesystem::path& path) { make_private(path, false); }

void validate_windows_private_path(const std::filesystem::path& path) {
  const char* unverified = "The private Windows path security could not be verified.";
  const char* shared = "The private Windows path is not owner-only.";
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                            &dacl, nullptr, &raw) != ERROR_SUCCESS) {
    throw ValidationError(unverified);
  }
  // `owner` and `dacl` point into this one block and must not be freed separately or used after it
  // goes away.
  LocalMemory descriptor(raw);
  if (owner == nullptr || dacl == nullptr) throw ValidationError(shared);
  CurrentUser user = current_user();
  // Equal accounts can have SIDs at different addresses, so the content is compared, not the
  // pointers.
  if (!EqualSid(owner, user.sid)) {
    throw ValidationError("The private Windows path belongs to another account.");
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // Without the protected flag, the parent folder's entries could be added to the list later, even
  // if it looks right now.
  if (!GetSecurityDescriptorControl(raw, &control, &revision) || !(control & SE_DACL_PROTECTED)) {
    throw ValidationError("The private Windows path inherits access from another location.");
  }
  ACL_SIZE_INFORMATION size{};
  // With exactly one entry allowed, checking entry 0 below covers the whole list.
  if (!GetAclInformation(dacl, &size, sizeof size, AclSizeInformation) || size.AceCount != 1) {
    throw ValidationError(shared);
  }
  void* entry = nullptr;
  if (!GetAce(dacl, 0, &entry) || entry == nullptr) throw ValidationError(unverified);
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
  // The type is tested first because other entry types may lay out the fields after the header
  // differently. The mask must match exactly, so narrower rights are refused too.
  if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || allowed->Mask != OWNER_ONLY_ACCESS) {
    throw ValidationError(shared);
  }
  PSID owner_rights_raw = nullptr;
  if (!ConvertStringSidToSidW(OWNER_RIGHTS, &owner_rights_raw)) throw ValidationError(unverified);
  LocalMemory owner_rights(owner_rights_raw);
  // The SID is stored inside the entry, beginning at SidStart, so the address of that field serves
  // as the SID pointer.
  if (!EqualSid(&allowed->SidStart, owner_rights_raw)) {
    throw ValidationError("The private Windows path grants access to another account.");
  }
}

}  // namespace companion
