#pragma once
// The OpenRouter key in the freedesktop Secret Service (gnome-keyring, KWallet) via libsecret.

#include "core/frame/credentials.h"

namespace quillory::linux_desktop {

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds timeout = CREDENTIAL_TIMEOUT);
  std::string read() override;
  void write(const std::string& key) override;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace quillory::linux_desktop
