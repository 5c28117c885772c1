#pragma once
// One of the writer's secrets as a generic password in the login Keychain.

#include "core/frame/credentials.h"

namespace quillory::macos {

class KeychainStore final : public CredentialStore {
 public:
  explicit KeychainStore(Secret secret = Secret::OpenRouterKey) : secret_(secret) {}
  std::string read() override;
  void write(const std::string& key) override;

 private:
  Secret secret_;
};

}  // namespace quillory::macos
