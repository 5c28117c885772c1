// settings.json as a writer might leave it: loading and writing it back never crash.
#include "core/frame/config.h"
#include "core/frame/credentials.h"
#include "core/frame/paths.h"
#include "fuzz_support.h"

namespace {

class NoKeyStore : public quillory::CredentialStore {
 public:
  std::string read() override { return ""; }
  void write(const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillory;
  fuzz::set_up();
  static const bool store = (install_credential_store(std::make_shared<NoKeyStore>()), true);
  (void)store;
  fuzz::write_file(paths::SETTINGS_PATH(), fuzz::input(data, size));
  config::detail::serialize(config::load_config());
  return 0;
}
