// The Secret Service store against the harness's real gnome-keyring.

#include "platform/linux/secret_store.h"

#include "core/frame/config.h"
#include "core/frame/paths.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quillory::linux_desktop {
namespace {

using namespace std::chrono_literals;

bool have_session_bus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

class SecretStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_session_bus()) GTEST_SKIP() << "needs the test harness's D-Bus session and keyring";
  }
  void TearDown() override {
    if (have_session_bus()) SecretServiceStore().write("");
    install_credential_store(nullptr);
  }
};

TEST_F(SecretStore, StoresReadsReplacesAndRemovesTheKey) {
  SecretServiceStore store;
  store.write("");
  EXPECT_EQ(store.read(), "");
  store.write("sk-or-first");
  store.write("sk-or-ünïcode");
  EXPECT_EQ(store.read(), "sk-or-ünïcode");
  store.write("");
  EXPECT_EQ(store.read(), "");
}

TEST_F(SecretStore, SettingsKeyMovesFromTheFileToTheKeyring) {
  install_credential_store(std::make_shared<SecretServiceStore>());
  testing::write_file(paths::SETTINGS_PATH(), R"({"openrouter_api_key": "sk-or-from-file"})");
  config::save_config(config::load_config());
  EXPECT_EQ(SecretServiceStore().read(), "sk-or-from-file");
  EXPECT_EQ(config::load_config()["openrouter_api_key"], "sk-or-from-file");
  EXPECT_EQ(testing::read_file(paths::SETTINGS_PATH()).find("sk-or"), std::string::npos);
}

// Each case runs in its own process (libsecret keeps its bus connection for the process).
TEST(SecretStoreUnavailable, NoSessionBusFailsFastAndChangesNothing) {
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("XDG_RUNTIME_DIR");  // GDBus would find the session bus at $XDG_RUNTIME_DIR/bus
  unsetenv("DISPLAY");
  install_credential_store(std::make_shared<SecretServiceStore>());
  testing::write_file(paths::SETTINGS_PATH(), R"({"mode": "Article"})");

  ::testing::internal::CaptureStdout();
  config::Settings loaded = config::load_config();
  loaded["mode"] = "Reply";
  config::save_config(loaded);
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_TRUE(out.starts_with("[Config] Load failed: ")) << out;
  EXPECT_NE(out.find("\n[Config] Save failed: "), std::string::npos) << out;
  EXPECT_EQ(loaded["mode"], "Reply");
  EXPECT_EQ(testing::read_file(paths::SETTINGS_PATH()), R"({"mode": "Article"})");
  install_credential_store(nullptr);
}

TEST(SecretStoreUnavailable, SilentBusTimesOut) {
  // A socket that accepts connections and never says a word, like a hung keyring prompt.
  const auto socket_path = testing::test_dir() / "silent-bus";
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket_path.string()).c_str(), 1);

  SecretServiceStore store(300ms);
  const auto start = std::chrono::steady_clock::now();
  try {
    store.read();
    ADD_FAILURE() << "a silent bus gave an answer";
  } catch (const CredentialStoreError& e) {
    EXPECT_STREQ(e.what(), "credential store did not answer within 300 ms");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  close(listener);
}

}  // namespace
}  // namespace quillory::linux_desktop
