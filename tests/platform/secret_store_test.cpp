// The Secret Service store against the harness's real gnome-keyring.

#include "platform/linux/secret_store.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "core/frame/config.h"
#include "core/frame/paths.h"
#include "support/test_support.h"

namespace quillory::linux_desktop {
namespace {

using namespace std::chrono_literals;

// Tells only that an address is set, not that a bus answers on it.
bool have_session_bus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

class SecretStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp prevents the test body from running but not TearDown, which is why TearDown
    // asks for the bus again.
    if (!have_session_bus()) GTEST_SKIP() << "needs the test harness's D-Bus session and keyring";
  }
  void TearDown() override {
    // Writing an empty key removes it. The keyring outlives the test, so a key left here would be
    // seen by the next one.
    if (have_session_bus()) SecretServiceStore().write("");
    install_credential_store(nullptr);
  }
};

TEST_F(SecretStore, StoresReadsReplacesAndRemovesTheKey) {
  SecretServiceStore store;
  // Starts from a known state, so the empty read below shows what a missing key gives.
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
  // Loading picks the key up from the file, and saving the same settings is what moves it to the
  // keyring.
  EXPECT_TRUE(config::save_config(config::load_config()).ok());
  // Read through a new store object, so the value must come from the keyring and not from anything
  // the installed store remembers.
  EXPECT_EQ(SecretServiceStore().read(), "sk-or-from-file");
  EXPECT_EQ(config::load_config()["openrouter_api_key"], "sk-or-from-file");
  // Looks for the start of the key only, so a shortened copy left in the file would fail too.
  EXPECT_EQ(testing::read_file(paths::SETTINGS_PATH()).find("sk-or"), std::string::npos);
}

// Each case runs in its own process (libsecret keeps its bus connection for the process).
// A desktop without a keyring: the settings load and save as ever, only the key is reported.
TEST(SecretStoreUnavailable, NoSessionBusStillLoadsAndSavesTheSettings) {
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("XDG_RUNTIME_DIR");  // GDBus would find the session bus at $XDG_RUNTIME_DIR/bus
  // D-Bus can also find or start a session bus by way of the X display.
  unsetenv("DISPLAY");
  install_credential_store(std::make_shared<SecretServiceStore>());
  testing::write_file(paths::SETTINGS_PATH(), R"({"mode": "Article"})");

  ::testing::internal::CaptureStdout();
  config::Settings loaded = config::load_config();
  const std::string load_out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(load_out.starts_with("[Config] Could not read the OpenRouter key: ")) << load_out;
  // One newline means one report: the missing keyring must not be mentioned twice in a single
  // load.
  EXPECT_EQ(std::count(load_out.begin(), load_out.end(), '\n'), 1) << load_out;
  EXPECT_EQ(loaded["mode"], "Article");

  loaded["mode"] = "Reply";
  ::testing::internal::CaptureStdout();
  const Status saved = config::save_config(loaded);
  const std::string save_out = ::testing::internal::GetCapturedStdout();
  // Saving reports an error although the other settings do reach the file, as the reload below
  // shows. A caller must not take this error to mean that nothing was saved.
  EXPECT_TRUE(saved.error().starts_with("Could not store the OpenRouter key: ")) << saved.error();
  EXPECT_EQ(save_out, "[Config] " + saved.error() + "\n");
  EXPECT_EQ(config::load_config()["mode"], "Reply") << "the writer's choice was kept";
  install_credential_store(nullptr);
}

TEST(SecretStoreUnavailable, CommandLineRunsWithoutALoadFailure) {
  testing::write_file(paths::SETTINGS_PATH(), R"({"cleaner_backend": "off"})");
  testing::ProcessOptions options;
  options.input = "um so we ship";
  options.env = {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                 {"XDG_RUNTIME_DIR", std::nullopt},
                 {"DISPLAY", std::nullopt}};
  // The command line starts in a process of its own without the three variables, so this test's
  // environment stays as it was.
  const auto r = testing::run_process({QUILLORY_CLI_BIN, "pipeline"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "So we ship\n");
  EXPECT_EQ(r.err.find("Load failed"), std::string::npos) << r.err;
}

TEST(SecretStoreUnavailable, SilentBusTimesOut) {
  // A socket that accepts connections and never says a word, like a hung keyring prompt.
  const auto socket_path = testing::test_dir() / "silent-bus";
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf cuts a path that is too long for sun_path and always ends it with a zero byte.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing calls accept: the kernel completes connections up to the backlog by itself, so the
  // client connects and then waits for a reply that does not come.
  ASSERT_EQ(listen(listener, 4), 0);
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket_path.string()).c_str(), 1);

  // The error text below quotes this limit, so the two change together.
  SecretServiceStore store(300ms);
  const auto start = std::chrono::steady_clock::now();
  try {
    store.read();
    ADD_FAILURE() << "a silent bus gave an answer";
  } catch (const CredentialStoreError& e) {
    EXPECT_STREQ(e.what(), "credential store did not answer within 300 ms");
  }
  // Far above the 300 ms so that a busy machine passes, yet low enough to show that the store's
  // own limit ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  close(listener);
}

}  // namespace
}  // namespace quillory::linux_desktop
