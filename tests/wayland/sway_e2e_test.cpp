// One dictation on a Wayland desktop with every real part: headless sway, run (with every
// client that talks to it) as the harness's unprivileged user; Quillory started natively on
// Wayland and photographed with grim; `quillory-cli dictate start` / `stop` around espeak-ng
// speech played into that user's PulseAudio null sink; the text pasted by wtype into a Qt
// line edit running natively on Wayland; the earlier clipboard text back afterwards.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/frame/config.h"
#include "speech/speech_fixtures.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace quillory::testing {
namespace {

bool tool(const char* name) {
  return run_process({"sh", "-c", std::string("command -v ") + name}).exit_code == 0;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The last dictation stored in a history database: status and cleaned text.
std::pair<std::string, std::string> last_dictation(const fs::path& db) {
  sqlite3* handle = nullptr;
  std::pair<std::string, std::string> row;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle,
                           "SELECT status, cleaned_transcript FROM dictations ORDER BY id DESC LIMIT 1", -1,
                           &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      row = {reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
             reinterpret_cast<const char*>(sqlite3_column_text(statement, 1))};
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(handle);
  return row;
}

class SwayEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* user = std::getenv("QUILLORY_WAYLAND_USER");
    if (::geteuid() != 0 || !user || !*user)
      GTEST_SKIP() << "needs the harness run as root (its Wayland user)";
    for (const char* name : {"sway", "wtype", "grim", "wl-copy", "wl-paste", "pulseaudio", "setpriv"})
      if (!tool(name)) GTEST_SKIP() << name << " is not installed (scripts/bootstrap)";
    if (const auto why = python_missing()) GTEST_SKIP() << *why;
    const passwd* account = ::getpwnam(user);
    ASSERT_NE(account, nullptr) << user;
    uid_ = account->pw_uid;
    gid_ = account->pw_gid;

    char base[] = "/tmp/quillory-sway-XXXXXX";
    ASSERT_NE(::mkdtemp(base), nullptr);
    base_ = base;
    ::chmod(base, 0755);
    home_ = base_ / "home";
    run_ = base_ / "run";
    fs::create_directories(home_ / ".config" / "quillory");
    fs::create_directories(run_);
    ::chmod(run_.c_str(), 0700);
    // The model and the speech are made as root, then handed to the user.
    fs::copy(generated_model(), base_ / "model", fs::copy_options::recursive);
    fs::copy_file(speech_wav("Please send the weekly notes to the whole team today."), base_ / "speech.wav");
    config::Settings settings = config::DEFAULT_CONFIG;
    settings["model_size"] = (base_ / "model").string();
    settings["hotkey_enabled"] = true;
    settings["cleaner_backend"] = "off";
    write_file(home_ / ".config" / "quillory" / "settings.json", config::detail::serialize(settings));
    write_file(base_ / "sway.conf", "output HEADLESS-1 resolution 1280x800\ndefault_border none\n");
    ASSERT_EQ(run_process({"chown", "-R", std::to_string(uid_) + ":" + std::to_string(gid_), base_.string()})
                  .exit_code,
              0);
  }

  void TearDown() override {
    children_.clear();  // each killed by its own process id, newest last
    if (!base_.empty()) {
      // Copied for the README's screenshots; then the user's files go.
      if (fs::exists(base_ / "quillory.png")) {
        fs::create_directories(fs::path(QUILLORY_BIN).parent_path().parent_path() / "screenshots");
        fs::copy_file(base_ / "quillory.png",
                      fs::path(QUILLORY_BIN).parent_path().parent_path() / "screenshots" / "wayland-sway.png",
                      fs::copy_options::overwrite_existing);
      }
      std::error_code ignored;
      fs::remove_all(base_, ignored);
    }
  }

  // argv as the Wayland user, with only the variables a desktop session gives it.
  std::vector<std::string> as_user(const std::vector<std::string>& argv, bool wayland = true) {
    std::vector<std::string> out = {"setpriv",
                                    "--reuid=" + std::to_string(uid_),
                                    "--regid=" + std::to_string(gid_),
                                    "--clear-groups",
                                    "--",
                                    "env",
                                    "-i",
                                    "HOME=" + home_.string(),
                                    "XDG_RUNTIME_DIR=" + run_.string(),
                                    "PATH=/usr/local/bin:/usr/bin:/bin",
                                    "LANG=C.UTF-8",
                                    "NO_AT_BRIDGE=1",
                                    "GGML_NO_BACKTRACE=1"};
    if (wayland) out.push_back("WAYLAND_DISPLAY=" + wayland_display_);
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  ProcessResult user_run(const std::vector<std::string>& argv, double timeout_s = 30) {
    ProcessOptions options;
    options.timeout_s = timeout_s;
    return run_process(as_user(argv), options);
  }
  void user_start(const std::vector<std::string>& argv, const std::string& log, bool wayland = true) {
    std::vector<std::string> shell = {"sh", "-c", "exec \"$@\" >" + (base_ / log).string() + " 2>&1", "sh"};
    shell.insert(shell.end(), argv.begin(), argv.end());
    children_.push_back(std::make_unique<Child>(as_user(shell, wayland)));
  }

  fs::path base_, home_, run_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string wayland_display_ = "wayland-1";
  std::vector<std::unique_ptr<Child>> children_;
};

TEST_F(SwayEndToEnd, DictateStartStopPastesIntoANativeWaylandWindow) {
  // sway reads these from its environment; `env` puts them after the clean slate.
  user_start({"env", "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman", "sway",
              "-c", (base_ / "sway.conf").string()},
             "sway.log", false);
  ASSERT_TRUE(wait_until([&] { return fs::exists(run_ / wayland_display_); }, 30))
      << slurp(base_ / "sway.log");

  // The user's own sound server, its null sink the microphone.
  user_start(
      {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--log-target=stderr"},
      "pulse.log");
  ASSERT_TRUE(wait_until(
      [&] {
        return user_run({"pactl", "info"}).exit_code == 0;
      },
      20))
      << slurp(base_ / "pulse.log");
  ASSERT_EQ(user_run({"pactl", "load-module", "module-null-sink", "sink_name=mic"}).exit_code, 0);
  ASSERT_EQ(user_run({"pactl", "set-default-source", "mic.monitor"}).exit_code, 0);
  user_start({"parec", "-d", "mic.monitor", "--latency-msec=20"}, "parec.log");

  // Quillory, left to choose its Qt platform: Wayland here.
  user_start({QUILLORY_BIN}, "quillory.log");
  const fs::path debug_log = home_ / ".config" / "quillory" / "debug.log";
  ASSERT_TRUE(
      wait_until([&] { return slurp(debug_log).find("[Main] model loaded") != std::string::npos; }, 180))
      << slurp(base_ / "quillory.log") << slurp(debug_log);
  ASSERT_TRUE(wait_until(
      [&] {
        return user_run({QUILLORY_CLI_BIN, "dictate", "cancel"}).exit_code == 0;
      },
      20));
  EXPECT_EQ(slurp(base_ / "quillory.log").find("xcb"), std::string::npos) << "Qt fell back to XWayland";
  // No portal on this desktop: the status line points at the command instead.
  EXPECT_NE(slurp(debug_log).find("portal"), std::string::npos) << slurp(debug_log);
  ASSERT_EQ(user_run({"grim", (base_ / "quillory.png").string()}).exit_code, 0);
  EXPECT_GT(fs::file_size(base_ / "quillory.png"), 10000u);

  // The target opens last, so sway gives it the focus.
  const fs::path typed = base_ / "typed.txt";
  std::vector<std::string> target = {"env", "QT_QPA_PLATFORM=wayland", WAYLAND_TARGET_BIN, typed.string()};
  user_start(target, "target.log");
  ASSERT_TRUE(wait_until([&] { return fs::exists(typed); }, 30)) << slurp(base_ / "target.log");
  ASSERT_EQ(user_run({"sh", "-c", "wl-copy 'earlier clipboard text' >/dev/null 2>&1"}).exit_code, 0);
  ASSERT_TRUE(wait_until([&] { return user_run({"wl-paste", "-n"}).out == "earlier clipboard text"; }, 10));

  ASSERT_EQ(user_run({QUILLORY_CLI_BIN, "dictate", "start"}).exit_code, 0);
  // Recording once the app's stream joins the keeper on the monitor source.
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string outputs = user_run({"pactl", "list", "short", "source-outputs"}).out;
        return std::count(outputs.begin(), outputs.end(), '\n') >= 2;
      },
      20));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ASSERT_EQ(user_run({"paplay", "-d", "mic", (base_ / "speech.wav").string()}, 60).exit_code, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ASSERT_EQ(user_run({QUILLORY_CLI_BIN, "dictate", "stop"}).exit_code, 0);

  const fs::path db = home_ / ".config" / "quillory" / "history" / "history.sqlite3";
  ASSERT_TRUE(wait_until([&] { return last_dictation(db).first == "inserted"; }, 180))
      << "status " << last_dictation(db).first << "\n"
      << slurp(debug_log);
  const std::string cleaned = last_dictation(db).second;
  ASSERT_FALSE(cleaned.empty());
  EXPECT_TRUE(wait_until([&] { return slurp(typed) == cleaned; }, 15))
      << "the line edit holds \"" << slurp(typed) << "\", expected \"" << cleaned << "\"\n"
      << slurp(debug_log);
  EXPECT_TRUE(wait_until(
      [&] {
        return user_run({"wl-paste", "-n"}).out == "earlier clipboard text";
      },
      10))
      << "clipboard holds \"" << user_run({"wl-paste", "-n"}).out << "\"";
}

}  // namespace
}  // namespace quillory::testing
