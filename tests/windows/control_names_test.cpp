#include "core/windows/control_names.h"

#include <gtest/gtest.h>

#include <string>

namespace quillory::windows::names {
namespace {

// Names that follow a control's state: a screen reader hears the state change only
// through them (Qt 6.4 has no announcements).
TEST(ControlNames, FollowState) {
  const struct {
    std::string got, expected;
  } cases[] = {
      {record(false), "Record"},
      {record(true), "Stop recording"},
      {take(false), "Record a take"},
      {take(true), "Stop the take"},
      {appearance("system"), "Appearance: system"},
      {appearance("light"), "Appearance: light"},
      {appearance("dark"), "Appearance: dark"},
      // A hand-edited value is drawn as "system" (its glyph too): named so.
      {appearance("sepia"), "Appearance: system"},
      {appearance(""), "Appearance: system"},
      // The colour's meaning, for a writer who cannot see it.
      {status_description(Tone::Muted), "Status"},
      {status_description(Tone::Record), "Status: recording"},
      {status_description(Tone::Success), "Status: done"},
      {status_description(Tone::Warn), "Status: needs attention"},
      {status_description(Tone::Error), "Status: failed"},
      {card_button_description("Mar 05, 14:07  ·  Notes  ·  3 words  ·  inserted"),
       "Dictation Mar 05, 14:07  ·  Notes  ·  3 words  ·  inserted"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

}  // namespace
}  // namespace quillory::windows::names
