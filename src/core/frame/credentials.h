#pragma once
// The OS credential store holding the writer's OpenRouter key. The platform layer
// installs the real store at start-up; without one, every call fails as "unavailable".

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace quillory {

struct CredentialStoreError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored key, or "" when there is none. Throws CredentialStoreError when the store
  // cannot be reached or does not answer within its time-out.
  virtual std::string read() = 0;
  // Replaces the stored key; "" removes the entry. Throws CredentialStoreError on failure.
  virtual void write(const std::string& key) = 0;
};

// How long a store call may wait (an unlock prompt can otherwise block for ever).
inline constexpr std::chrono::milliseconds CREDENTIAL_TIMEOUT{3000};

void install_credential_store(std::shared_ptr<CredentialStore> store);
std::shared_ptr<CredentialStore> credential_store();

}  // namespace quillory
