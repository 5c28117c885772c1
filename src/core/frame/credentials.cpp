#include "core/frame/credentials.h"

#include <mutex>

namespace quillory {

namespace {

class NoStore final : public CredentialStore {
 public:
  std::string read() override { throw CredentialStoreError("no credential store on this system"); }
  void write(const std::string&) override {
    throw CredentialStoreError("no credential store on this system");
  }
};

std::mutex store_mutex;
std::shared_ptr<CredentialStore> installed = std::make_shared<NoStore>();

}  // namespace

void install_credential_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(store_mutex);
  installed = store ? std::move(store) : std::make_shared<NoStore>();
}

std::shared_ptr<CredentialStore> credential_store() {
  std::lock_guard lock(store_mutex);
  return installed;
}

}  // namespace quillory
