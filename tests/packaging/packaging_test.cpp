// What the package installs: the launcher and metadata pass the desktop's own validators,
// and an install into an empty prefix holds everything the app needs, nothing of the build.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>

#include "core/frame/app_info.h"
#include "support/test_support.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_process;

// Both paths rest on QUILLORY_SOURCE_DIR, so the validators read the source tree's copies, while
// the install test below looks at the copies under its prefix.
const fs::path DATA = fs::path(QUILLORY_SOURCE_DIR) / "data";
const std::string ID = APP_ID;

// Runs the outside validators first, then searches the same files for the values that must agree
// with the code's own APP_ID and VERSION, which no validator could know.
TEST(Packaging, LauncherAndMetadataValidateUnderTheApplicationId) {
  const auto desktop = run_process({"desktop-file-validate", (DATA / (ID + ".desktop")).string()});
  EXPECT_EQ(desktop.exit_code, 0) << desktop.out << desktop.err;
  // desktop-file-validate can print hints and still exit with 0, so both streams must be empty as
  // well.
  EXPECT_EQ(desktop.out + desktop.err, "") << "not even a hint";
  const auto metainfo =
      run_process({"appstreamcli", "validate", "--no-net", (DATA / (ID + ".metainfo.xml")).string()});
  EXPECT_EQ(metainfo.exit_code, 0) << metainfo.out << metainfo.err;

  const std::string launcher = read_file(DATA / (ID + ".desktop"));
  // The newlines on both sides pin a whole line: a TryExec=quillory entry or an icon name with a
  // suffix would not match.
  EXPECT_NE(launcher.find("\nIcon=" + ID + "\n"), std::string::npos);
  EXPECT_NE(launcher.find("\nExec=quillory\n"), std::string::npos);
  const std::string meta = read_file(DATA / (ID + ".metainfo.xml"));
  EXPECT_NE(meta.find("<id>" + ID + "</id>"), std::string::npos);
  EXPECT_NE(meta.find("<launchable type=\"desktop-id\">" + ID + ".desktop</launchable>"), std::string::npos);
  // The closing quote is part of the search, so version 1.2 is not found inside 1.20.
  EXPECT_NE(meta.find(std::string("<release version=\"") + VERSION + "\""), std::string::npos);
}

// Width and height from a PNG's header chunk.
std::pair<uint32_t, uint32_t> png_size(const fs::path& png) {
  const std::string bytes = read_file(png);
  // The height field ends at byte 24, so a shorter file cannot be measured. The letters PNG start
  // at offset 1, after the signature's first byte. The {0, 0} result equals no expected icon size,
  // so a bad file fails the comparison.
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    // The cast stops bytes of 0x80 and above from being sign-extended into the upper bits. For the
    // bytes 0, 0, 1, 0, v goes 0, 0, 1, 256.
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  // Width and height are big-endian 32-bit numbers, after the 8-byte signature and the chunk's
  // 4-byte length and 4-byte type.
  return {be32(16), be32(20)};
}

TEST(Packaging, AnInstallHoldsTheAppAndNothingOfTheBuild) {
  const fs::path prefix = testing::test_dir() / "prefix";
  // Files left by an earlier run could otherwise satisfy the checks below, even if this install no
  // longer wrote them.
  fs::remove_all(prefix);
  testing::ProcessOptions slow;
  slow.timeout_s = 120;
  const auto install =
      run_process({"cmake", "--install", QUILLORY_BINARY_DIR, "--prefix", prefix.string()}, slow);
  // An assertion, because after a failed install each check below would only repeat the same
  // failure.
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;

  const std::vector<std::string> files = {"bin/quillory",
                                          "bin/quillory-cli",
                                          "share/applications/" + ID + ".desktop",
                                          "share/metainfo/" + ID + ".metainfo.xml",
                                          "share/icons/hicolor/scalable/apps/" + ID + ".svg",
                                          "share/man/man1/quillory.1.gz",
                                          "share/man/man1/quillory-cli.1.gz",
                                          "share/doc/quillory/copyright",
                                          "share/doc/quillory/changelog.gz",
                                          "share/quillory/ggml-silero-v6.2.0.bin"};
  for (const std::string& file : files) {
    EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
  }
  // The u suffixes make size a uint32_t, the type png_size returns in its pair. Measuring the
  // pixels catches an icon put in the wrong directory: 48x48 must hold a 48 by 48 image.
  for (const uint32_t size : {16u, 22u, 24u, 32u, 48u, 64u, 128u, 256u}) {
    const std::string dir = std::to_string(size) + "x" + std::to_string(size);
    EXPECT_EQ(png_size(prefix / "share/icons/hicolor" / dir / "apps" / (ID + ".png")),
              std::make_pair(size, size))
        << dir;
  }
  // whisper.cpp and ggml are inside the executables: no libraries or headers of theirs.
  EXPECT_FALSE(fs::exists(prefix / "include"));
  EXPECT_FALSE(fs::exists(prefix / "lib"));

  // The installed programs look nowhere in the build tree for libraries...
  for (const char* exe : {"bin/quillory", "bin/quillory-cli"}) {
    const auto dynamic = run_process({"readelf", "--dynamic", (prefix / exe).string()});
    ASSERT_EQ(dynamic.exit_code, 0) << dynamic.err;
    // The text RUNPATH does not contain RPATH, so each tag needs its own search.
    EXPECT_EQ(dynamic.out.find("RPATH"), std::string::npos) << exe << dynamic.out;
    EXPECT_EQ(dynamic.out.find("RUNPATH"), std::string::npos) << exe << dynamic.out;
  }
  // ...and the command-line program works from there.
  const auto version = run_process({(prefix / "bin/quillory-cli").string(), "--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_TRUE(version.out.starts_with(std::string("quillory-cli ") + VERSION)) << version.out;
  // Reached only if no assertion ended the test early. After a failed one the tree stays on disk
  // until the next run clears it.
  fs::remove_all(prefix);
}

}  // namespace
}  // namespace quillory
