#pragma once
// One of the writer's secrets in the freedesktop Secret Service (gnome-keyring, KWallet) via
// libsecret.

#include "core/frame/credentials.h"

namespace quillory::linux_desktop {

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds timeout = CREDENTIAL_TIMEOUT,
                              Secret secret = Secret::OpenRouterKey);
  explicit SecretServiceStore(Secret secret) : SecretServiceStore(CREDENTIAL_TIMEOUT, secret) {}
  std::string read() override;
  void write(const std::string& key) override;

 private:
  std::chrono::milliseconds timeout_;
  const char* account_;
  const char* label_;
};

}  // namespace quillory::linux_desktop
