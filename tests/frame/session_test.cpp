/*
 * Runs kind() over small made-up environments, so the choice of session type is tested without
 * touching the real one.
 */
#include "core/frame/session.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quillory::session {
namespace {

TEST(Session, KindFromTheEnvironment) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    Kind kind;
  };
  const Row rows[] = {
      {"x11", {{"DISPLAY", ":0"}}, Kind::X11},
      {"wayland with xwayland", {{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}}, Kind::Wayland},
      {"wayland alone", {{"WAYLAND_DISPLAY", "wayland-1"}}, Kind::Wayland},
      {"empty wayland display", {{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ":1"}}, Kind::X11},
      {"session type alone is no compositor", {{"XDG_SESSION_TYPE", "wayland"}}, Kind::None},
      {"nothing", {}, Kind::None},
  };
  for (const Row& row : rows) {
    // Stands in for getenv(): null for an unset name, so a variable that is set but empty stays a
    // case of its own. The pointer leads into the row's map, which outlives the call.
    const Kind got = kind([&](const char* name) -> const char* {
      const auto it = row.env.find(name);
      return it == row.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got, row.kind) << row.name;
  }
}

}  // namespace
}  // namespace quillory::session
