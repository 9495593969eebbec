#include "companion/account/credential_store.h"

#if defined(__APPLE__)
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#elif defined(_WIN32)
#include <wincred.h>
#include <windows.h>
#elif defined(OMBRIEL_HAVE_LIBSECRET)
#include <libsecret/secret.h>
#endif

namespace companion {

#if defined(__APPLE__)

// The login Keychain through the Security framework's generic-password items.
struct CredentialStore::Handle {};

namespace {

// CFTypeRef is a plain const void pointer, so this one deleter serves strings, data and
// dictionaries alike. CFRelease must not be given null, hence the test.
struct CfRelease {
  void operator()(CFTypeRef value) const {
    if (value) CFRelease(value);
  }
};
using CfOwned = std::unique_ptr<const void, CfRelease>;

// The caller owns the returned string and must release it. The length is passed explicitly, so no
// terminator is needed.
CFStringRef cf_text(const std::string& text) {
  return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                                 CFIndex(text.size()), kCFStringEncodingUTF8, false);
}

// A query dictionary for the generic-password item of (service, user).
CFMutableDictionaryRef item_query(const std::string& service, const std::string& user) {
  CFMutableDictionaryRef query = CFDictionaryCreateMutable(
      nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  // The dictionary's type callbacks retain what is put in, so these two local references can be
  // dropped on return while the query keeps the strings alive. The query itself passes to the
  // caller, who must release it.
  CfOwned service_text(cf_text(service)), user_text(cf_text(user));
  CFDictionarySetValue(query, kSecClass, kSecClassGenericPassword);
  CFDictionarySetValue(query, kSecAttrService, service_text.get());
  CFDictionarySetValue(query, kSecAttrAccount, user_text.get());
  return query;
}

}  // namespace

// Nothing is asked of the Keychain here, so this never returns null; a refusal first shows as an
// exception from a later read, write or remove.
std::unique_ptr<CredentialStore> CredentialStore::open_system() {
  return std::unique_ptr<CredentialStore>(new CredentialStore(std::make_unique<Handle>()));
}

std::optional<std::string> CredentialStore::read(const std::string& service,
                                                 const std::string& user) {
  CfOwned query(item_query(service, user));
  auto* dictionary = (CFMutableDictionaryRef)query.get();
  // Asking for the data with a limit of one makes the result a single CFData, which the cast below
  // relies on; without them it would have another type.
  CFDictionarySetValue(dictionary, kSecReturnData, kCFBooleanTrue);
  CFDictionarySetValue(dictionary, kSecMatchLimit, kSecMatchLimitOne);
  CFTypeRef found = nullptr;
  OSStatus status = SecItemCopyMatching(dictionary, &found);
  // Ownership is taken before the status is looked at, so the result is released on every path,
  // including the throw.
  CfOwned data(found);
  if (status == errSecItemNotFound) return std::nullopt;
  if (status != errSecSuccess || !found) throw CredentialStoreError("The Keychain refused a read.");
  auto bytes = (CFDataRef)found;
  // Copies by length, so zero bytes inside the secret survive, and the copy is complete before the
  // data object is released.
  return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(bytes)),
                     size_t(CFDataGetLength(bytes)));
}

void CredentialStore::write(const std::string& service, const std::string& user,
                            const std::string& secret) {
  // SecItemAdd refuses an item that already exists, so any earlier one goes first. This works for
  // a first write too, because remove accepts a missing item.
  remove(service, user);
  CfOwned query(item_query(service, user));
  CfOwned data(
      CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(secret.data()), CFIndex(secret.size())));
  CFDictionarySetValue((CFMutableDictionaryRef)query.get(), kSecValueData, data.get());
  if (SecItemAdd((CFDictionaryRef)query.get(), nullptr) != errSecSuccess) {
    throw CredentialStoreError("The Keychain refused a write.");
  }
}

void CredentialStore::remove(const std::string& service, const std::string& user) {
  CfOwned query(item_query(service, user));
  OSStatus status = SecItemDelete((CFDictionaryRef)query.get());
  if (status != errSecSuccess && status != errSecItemNotFound) {
    throw CredentialStoreError("The Keychain refused a deletion.");
  }
}

#elif defined(_WIN32)

// The Windows Credential Manager: one generic credential per service, user name attached.
struct CredentialStore::Handle {};

namespace {

// Converts UTF-8 to UTF-16 in two passes, the first only measuring. The source length is explicit,
// so the count has no terminator: the two bytes of "é" give a length of 1. Empty text returns
// early because MultiByteToWideChar reports a zero length as an error, and malformed UTF-8 throws
// instead of being replaced.
std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  int length =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), nullptr, 0);
  if (length <= 0) throw CredentialStoreError("A credential name is not valid text.");
  std::wstring result(size_t(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), result.data(),
                      length);
  return result;
}

}  // namespace

std::unique_ptr<CredentialStore> CredentialStore::open_system() {
  // ERROR_NOT_FOUND only means that no credentials are saved yet, so it counts as a working store;
  // any other failure gives null.
  DWORD count = 0;
  PCREDENTIALW* list = nullptr;
  // Enumerating proves the Credential Manager answers for this logon session.
  if (!CredEnumerateW(nullptr, 0, &count, &list) && GetLastError() != ERROR_NOT_FOUND) {
    return nullptr;
  }
  if (list) CredFree(list);
  return std::unique_ptr<CredentialStore>(new CredentialStore(std::make_unique<Handle>()));
}

std::optional<std::string> CredentialStore::read(const std::string& service,
                                                 const std::string& user) {
  PCREDENTIALW credential = nullptr;
  if (!CredReadW(wide(service).c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
    if (GetLastError() == ERROR_NOT_FOUND) return std::nullopt;
    throw CredentialStoreError("The Credential Manager refused a read.");
  }
  std::unique_ptr<CREDENTIALW, decltype(&CredFree)> owned(credential, &CredFree);
  // The lookup goes by service alone, so the user is compared afterwards. An entry saved for user
  // "a" reads as absent when "b" is asked for.
  if (!credential->UserName || wide(user) != credential->UserName) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(credential->CredentialBlob),
                     credential->CredentialBlobSize);
}

void CredentialStore::write(const std::string& service, const std::string& user,
                            const std::string& secret) {
  std::wstring target = wide(service), name = wide(user);
  // Value initialisation zeroes the members not set below, such as the flags and the attribute
  // count.
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = target.data();
  credential.UserName = name.data();
  credential.CredentialBlobSize = DWORD(secret.size());
  credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
  // The entry outlasts this logon session and stays on this computer, without roaming to others.
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  if (!CredWriteW(&credential, 0))
    throw CredentialStoreError("The Credential Manager refused a write.");
}

// The target name alone identifies the entry, so it is deleted whichever user name it carries.
void CredentialStore::remove(const std::string& service, const std::string&) {
  if (!CredDeleteW(wide(service).c_str(), CRED_TYPE_GENERIC, 0) &&
      GetLastError() != ERROR_NOT_FOUND) {
    throw CredentialStoreError("The Credential Manager refused a deletion.");
  }
}

#elif defined(OMBRIEL_HAVE_LIBSECRET)

// The freedesktop Secret Service on the session bus, through libsecret. Entries use the
// generic schema with the attributes "service" and "username", which other tools understand.
struct CredentialStore::Handle {
  SecretService* service = nullptr;
  ~Handle() {
    if (service) g_object_unref(service);
  }
};

namespace {

// The zeroed attribute slots after the second end the list for libsecret. The schema is static
// because the pointer is handed out.
const SecretSchema* generic_schema() {
  static const SecretSchema schema = [] {
    SecretSchema value{};
    value.name = "org.freedesktop.Secret.Generic";
    value.flags = SECRET_SCHEMA_NONE;
    value.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    value.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return value;
  }();
  return &schema;
}

// The attributes of an entry; the table borrows the two texts.
struct Attributes {
  // The table has no destroy functions and copies nothing, so both strings must outlive this
  // object.
  Attributes(const std::string& service, const std::string& user)
      : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, gpointer("service"), gpointer(service.c_str()));
    g_hash_table_insert(table, gpointer("username"), gpointer(user.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  GHashTable* table;
};

// Turns a reported GError into CredentialStoreError without passing on its text, which may
// quote what was sent.
void fail_on(GError* error, const char* message) {
  // A null error passes through, so this can follow any call. Since it may throw, callers release
  // their own objects first.
  if (error) {
    g_error_free(error);
    throw CredentialStoreError(message);
  }
}

}  // namespace

std::unique_ptr<CredentialStore> CredentialStore::open_system() {
  GError* error = nullptr;
  auto handle = std::make_unique<Handle>();
  handle->service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!handle->service) {
    g_clear_error(&error);
    return nullptr;
  }
  SecretCollection* collection = secret_collection_for_alias_sync(
      handle->service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  g_clear_error(&error);
  // A missing or locked default collection counts as no store, so null is returned and the
  // handle's destructor drops the service reference.
  bool usable = collection && !secret_collection_get_locked(collection);
  if (collection) g_object_unref(collection);
  if (!usable) return nullptr;
  return std::unique_ptr<CredentialStore>(new CredentialStore(std::move(handle)));
}

std::optional<std::string> CredentialStore::read(const std::string& service,
                                                 const std::string& user) {
  Attributes attributes(service, user);
  GError* error = nullptr;
  SecretValue* value = secret_service_lookup_sync(handle_->service, generic_schema(),
                                                  attributes.table, nullptr, &error);
  fail_on(error, "The Secret Service refused a read.");
  // With errors already ruled out, null can only mean that no entry matched.
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // The bytes belong to the value, so they are copied before it is released.
  std::string secret(bytes, length);
  secret_value_unref(value);
  return secret;
}

void CredentialStore::write(const std::string& service, const std::string& user,
                            const std::string& secret) {
  Attributes attributes(service, user);
  SecretValue* value = secret_value_new(secret.data(), gssize(secret.size()), "text/plain");
  std::string label = "Password for '" + user + "' on '" + service + "'";
  GError* error = nullptr;
  gboolean stored =
      secret_service_store_sync(handle_->service, generic_schema(), attributes.table,
                                SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error);
  // Released before the checks below, either of which may throw.
  secret_value_unref(value);
  fail_on(error, "The Secret Service refused a write.");
  if (!stored) throw CredentialStoreError("The Secret Service refused a write.");
}

void CredentialStore::remove(const std::string& service, const std::string& user) {
  Attributes attributes(service, user);
  GError* error = nullptr;
  // The returned flag is ignored: false without an error means nothing matched, which counts as
  // deleted.
  secret_service_clear_sync(handle_->service, generic_schema(), attributes.table, nullptr, &error);
  fail_on(error, "The Secret Service refused a deletion.");
}

#else

// No credential facility on this platform: the token lives in memory only.
struct CredentialStore::Handle {};

// Null tells the caller to do without a store, so the throwing methods below are not reached
// through this function.
std::unique_ptr<CredentialStore> CredentialStore::open_system() { return nullptr; }

std::optional<std::string> CredentialStore::read(const std::string&, const std::string&) {
  throw CredentialStoreError("No credential store is available.");
}

void CredentialStore::write(const std::string&, const std::string&, const std::string&) {
  throw CredentialStoreError("No credential store is available.");
}

void CredentialStore::remove(const std::string&, const std::string&) {
  throw CredentialStoreError("No credential store is available.");
}

#endif

CredentialStore::CredentialStore(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}

// Defaulted here, where Handle is a complete type, because destroying the owned handle needs its
// definition.
CredentialStore::~CredentialStore() = default;

}  // namespace companion
