// The operating system's credential store: the macOS Keychain, the Windows Credential Manager
// or the freedesktop Secret Service. It holds the device token, one entry per service origin.
#ifndef COMPANION_ACCOUNT_CREDENTIAL_STORE_H_
#define COMPANION_ACCOUNT_CREDENTIAL_STORE_H_

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace companion {

// A failure of the platform's credential facility. Callers fall back to keeping the secret in
// memory; the message never contains the secret.
class CredentialStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An open handle on the platform's default credential store. Entries are addressed by a
// service name and a user name. Operations may block on inter-process calls; they are safe to
// call from any thread, but callers serialise them (the service client does so under its lock).
class CredentialStore {
 public:
  // Opens the platform's default store and checks that it is usable (on Linux: a Secret
  // Service answers on the session bus and its default collection exists and is unlocked).
  // Returns nullptr when there is no such store; never throws.
  static std::unique_ptr<CredentialStore> open_system();

  ~CredentialStore();
  CredentialStore(const CredentialStore&) = delete;
  CredentialStore& operator=(const CredentialStore&) = delete;

  // The secret of the entry, or nullopt when there is no entry. Throws CredentialStoreError.
  std::optional<std::string> read(const std::string& service, const std::string& user);
  // Creates or replaces the entry. Throws CredentialStoreError.
  void write(const std::string& service, const std::string& user, const std::string& secret);
  // Deletes the entry; a missing entry is not an error. Throws CredentialStoreError.
  void remove(const std::string& service, const std::string& user);

 private:
  struct Handle;
  explicit CredentialStore(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace companion

#endif  // COMPANION_ACCOUNT_CREDENTIAL_STORE_H_
