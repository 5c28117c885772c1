// Every test process gets a fresh HOME, so the support directory (fixed on first use)
// is private to the test and never the writer's own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <system_error>

#include "core/frame/workers.h"
#include "support/test_support.h"

namespace quillory::testing {

namespace {
std::filesystem::path make_test_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillory-test.XXXXXX";
  if (!mkdtemp(pattern.data())) std::abort();
  return pattern;
}
std::filesystem::path the_test_dir;

// ctest runs each test in a process of its own; a whole binary run at once gives each test
// an empty HOME too, so no test sees what an earlier one left behind.
class FreshHome final : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    namespace fs = std::filesystem;
    const fs::path home = the_test_dir / "home";
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(home, ignored))
      if (entry.is_directory(ignored))
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    for (const auto& entry : fs::directory_iterator(home, ignored)) fs::remove_all(entry.path(), ignored);
  }
};
}  // namespace

const std::filesystem::path& test_dir() { return the_test_dir; }

}  // namespace quillory::testing

int main(int argc, char** argv) {
  using namespace quillory::testing;
  the_test_dir = make_test_dir();
  const auto home = the_test_dir / "home";
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  // The harness's XDG folders are shared by every test process: the login item and the
  // data files live under this test's HOME instead.
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  // Widgets render off screen unless a test asks for the harness's X display.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("GGML_NO_BACKTRACE", "1", 0);
  // A model download a test did not arrange fails at once instead of reaching the real hub.
  setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);
  ::testing::InitGoogleMock(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshHome);
  const int result = RUN_ALL_TESTS();
  // As the program does on its way out: background workers end before exit tears down ggml.
  quillory::workers::finish(std::chrono::seconds(60));
  std::error_code ignored;
  std::filesystem::permissions(the_test_dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(the_test_dir, ignored);
  return result;
}
