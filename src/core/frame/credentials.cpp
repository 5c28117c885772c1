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

Installed<std::shared_ptr<CredentialStore>> installed{std::make_shared<NoStore>()};

}  // namespace

void install_credential_store(std::shared_ptr<CredentialStore> store) {
  installed.set(store ? std::move(store) : std::make_shared<NoStore>());
}

std::shared_ptr<CredentialStore> credential_store() { return installed.get(); }

}  // namespace quillory
