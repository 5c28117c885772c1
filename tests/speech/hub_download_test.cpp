/*
 * Checks how the downloader tidies etags and endpoints, and that repository ids and
 * server-supplied names unfit for a path are refused.
 */
#include "core/speech/hub_download.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quillory::hub {
namespace {

TEST(HubNames, EtagsEndpointsAndFolders) {
  EXPECT_EQ(detail::normalize_etag("W/\"abc123\""), "abc123");
  EXPECT_EQ(detail::normalize_etag("\"abc123\""), "abc123");
  EXPECT_EQ(detail::normalize_etag(" abc123 "), "abc123");
  EXPECT_EQ(repo_folder_name("Systran/faster-whisper-large-v3"), "models--Systran--faster-whisper-large-v3");

  // Trailing slashes are trimmed, and an empty value counts as unset.
  setenv("HF_ENDPOINT", "http://mirror.example//", 1);
  EXPECT_EQ(endpoint_from_env(), "http://mirror.example");
  setenv("HF_ENDPOINT", "", 1);
  EXPECT_EQ(endpoint_from_env(), "https://huggingface.co");
  unsetenv("HF_ENDPOINT");
  EXPECT_EQ(endpoint_from_env(), "https://huggingface.co");
}

TEST(HubNames, ServerNamesNeverLeaveTheirDirectory) {
  // Commits, etags and file names from the server become path components.
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "x y", "é"}) {
    EXPECT_FALSE(detail::is_safe_name(bad)) << bad;
  }
  for (const char* good :
       {"model.bin", "vocabulary.json", "d90ca5fe260221311c53c58e660288d3deb8d356", "a-b_c"}) {
    EXPECT_TRUE(detail::is_safe_name(good)) << good;
  }
  // An id needs exactly one slash. "a--b/c" is refused too: the folder name writes the slash as
  // "--", so it would otherwise share models--a--b--c with "a/b--c".
  for (const char* bad : {"Systran", "Systran/../x", "a--b/c", "a/b/c", "/x"}) {
    EXPECT_THROW(snapshot_download(bad, "/nonexistent", [](const std::string&) { return true; }), HubError)
        << bad;
  }
}

}  // namespace
}  // namespace quillory::hub
