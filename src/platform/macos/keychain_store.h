#pragma once
// The OpenRouter key as a generic password in the login Keychain.

#include "core/frame/credentials.h"

namespace quillory::macos {

class KeychainStore final : public CredentialStore {
 public:
  std::string read() override;
  void write(const std::string& key) override;
};

}  // namespace quillory::macos
