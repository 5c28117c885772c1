/*
 * Holds one replaceable store per secret for the whole process. Each slot starts out with a
 * placeholder whose calls throw, so callers get an object to call even before a real store is
 * installed.
 */
#include "core/frame/credentials.h"

#include "core/frame/installed.h"

namespace quillory {

namespace {

class NoStore final : public CredentialStore {
 public:
  std::string read() override { throw CredentialStoreError("no credential store on this system"); }
  void write(const std::string&) override {
    throw CredentialStoreError("no credential store on this system");
  }
};

Installed<std::shared_ptr<CredentialStore>> installed[2]{
    Installed<std::shared_ptr<CredentialStore>>{std::make_shared<NoStore>()},
    Installed<std::shared_ptr<CredentialStore>>{std::make_shared<NoStore>()}};

Installed<std::shared_ptr<CredentialStore>>& slot(Secret secret) {
  // Every value other than OpenRouterKey lands in slot 1, so a third secret would need its own
  // slot.
  return installed[secret == Secret::OpenRouterKey ? 0 : 1];
}

}  // namespace

void install_credential_store(std::shared_ptr<CredentialStore> store, Secret secret) {
  // A null store puts the placeholder back.
  slot(secret).set(store ? std::move(store) : std::make_shared<NoStore>());
}

std::shared_ptr<CredentialStore> credential_store(Secret secret) { return slot(secret).get(); }

}  // namespace quillory
