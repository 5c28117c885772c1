#pragma once
// The OS credential store holding the writer's secrets: the OpenRouter key and the
// transcription server's key, one entry each. The platform layer installs the real stores
// at start-up; without one, every call fails as "unavailable".

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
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

// Which entry a store holds.
enum class Secret { OpenRouterKey, TranscriptionServerKey };

void install_credential_store(std::shared_ptr<CredentialStore> store, Secret secret = Secret::OpenRouterKey);
std::shared_ptr<CredentialStore> credential_store(Secret secret = Secret::OpenRouterKey);

// The key a store is known to hold (last read from it or written to it), so a caller that
// already knows it does not ask the store again: a keyring that does not answer costs its
// time-out, and a locked one may prompt. Any thread.
class KnownKey {
 public:
  // The key known for `store`, none when unknown (or known for another store).
  std::optional<std::string> get(const std::shared_ptr<CredentialStore>& store) {
    const std::lock_guard lock(mutex_);
    return store_.lock() == store ? key_ : std::nullopt;
  }
  bool holds(const std::shared_ptr<CredentialStore>& store, const std::string& key) {
    return get(store) == key;
  }
  void set(const std::shared_ptr<CredentialStore>& store, std::optional<std::string> key) {
    const std::lock_guard lock(mutex_);
    store_ = store;
    key_ = std::move(key);
  }

 private:
  std::mutex mutex_;
  std::weak_ptr<CredentialStore> store_;
  std::optional<std::string> key_;
};

}  // namespace quillory
