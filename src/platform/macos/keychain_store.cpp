/*
 * Keeps one secret as a Keychain item identified by class, service and account. read() and write()
 * both start from base_query, so they address the same item. An absent item and an empty secret
 * are the same thing to callers, and any other Keychain failure becomes a CredentialStoreError.
 */
#include "platform/macos/keychain_store.h"

#ifdef __APPLE__
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <memory>
#include <string>
#include <type_traits>

namespace quillory::macos {

namespace {

constexpr const char* SERVICE = "Quillory";

// Lets unique_ptr own Core Foundation objects; CfPtr strips the pointer from the Ref type because
// unique_ptr adds it back.
struct CfRelease {
  void operator()(CFTypeRef ref) const {
    if (ref) CFRelease(ref);
  }
};
template <class T>
using CfPtr = std::unique_ptr<std::remove_pointer_t<T>, CfRelease>;

CfPtr<CFStringRef> cf_string(const char* text) {
  return CfPtr<CFStringRef>(CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8));
}

CfPtr<CFMutableDictionaryRef> base_query(Secret secret) {
  CfPtr<CFMutableDictionaryRef> q(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(q.get(), kSecClass, kSecClassGenericPassword);
  // The dictionary's callbacks retain the value, so the temporary string may die at the end of the
  // statement.
  CFDictionarySetValue(q.get(), kSecAttrService, cf_string(SERVICE).get());
  CFDictionarySetValue(
      q.get(), kSecAttrAccount,
      cf_string(secret == Secret::OpenRouterKey ? "openrouter_api_key" : "transcription_server_key").get());
  return q;
}

[[noreturn]] void fail(OSStatus status) {
  // This numeric text remains if the system has no message for the status or it does not fit the
  // buffer.
  std::string message = "Keychain error " + std::to_string(status);
  if (CfPtr<CFStringRef> text{SecCopyErrorMessageString(status, nullptr)}) {
    char buffer[512];
    if (CFStringGetCString(text.get(), buffer, sizeof buffer, kCFStringEncodingUTF8)) message = buffer;
  }
  throw CredentialStoreError(message);
}

}  // namespace

std::string KeychainStore::read() {
  auto query = base_query(secret_);
  CFDictionarySetValue(query.get(), kSecReturnData, kCFBooleanTrue);
  CFDictionarySetValue(query.get(), kSecMatchLimit, kSecMatchLimitOne);
  CFTypeRef result = nullptr;
  const OSStatus status = SecItemCopyMatching(query.get(), &result);
  if (status == errSecItemNotFound) return "";
  if (status != errSecSuccess) fail(status);
  // The copy call hands over ownership, so the result must be released here.
  CfPtr<CFDataRef> data(static_cast<CFDataRef>(result));
  // The length is passed explicitly because CFData is not null-terminated.
  return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data.get())),
                     static_cast<size_t>(CFDataGetLength(data.get())));
}

void KeychainStore::write(const std::string& key) {
  auto query = base_query(secret_);
  // Delete comes first because SecItemAdd refuses an item that already exists. The query holds
  // only the identity at this point; the value is added afterwards.
  OSStatus status = SecItemDelete(query.get());
  if (status != errSecSuccess && status != errSecItemNotFound) fail(status);
  // Writing an empty key therefore just removes the item, and read() then returns "".
  if (key.empty()) return;
  CfPtr<CFDataRef> data(
      CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(key.data()), static_cast<CFIndex>(key.size())));
  CFDictionarySetValue(query.get(), kSecValueData, data.get());
  status = SecItemAdd(query.get(), nullptr);
  if (status != errSecSuccess) fail(status);
}

}  // namespace quillory::macos
#endif  // __APPLE__
