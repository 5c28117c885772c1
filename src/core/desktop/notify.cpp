/*
 * Posts desktop notifications and words the capture toast. capture_toast gets its sentence from
 * capture_message and goes through notify, which hands the text to the desktop services and turns
 * an error, whether reported or thrown, into a log line.
 */
#include "core/desktop/notify.h"

#include <cfenv>
#include <cmath>

#include "core/desktop/desktop.h"
#include "core/frame/app_info.h"
#include "core/frame/log.h"
#include "core/frame/strings.h"

namespace quillory::notify {

namespace {

// Half to the even neighbour (the default rounding mode), as in 2.5 → 2 and 3.5 → 4.
long long round_half_even(double value) {
  const int old_mode = std::fegetround();
  // nearbyint follows the thread's current rounding mode, so the mode is set for this one call and
  // then put back.
  std::fesetround(FE_TONEAREST);
  const double rounded = std::nearbyint(value);
  std::fesetround(old_mode);
  return static_cast<long long>(rounded);
}

}  // namespace

void notify(const std::string& title, const std::string& message) {
  auto report = [](const std::string& error) { log(tagged("Notify", "failed: " + error)); };
  try {
    desktop::desktop_services()->notify(title, message, report);
  } catch (const std::exception& e) {
    report(e.what());
  }
}

void capture_toast(long long word_count, double duration_s) {
  notify(APP_NAME, detail::capture_message(word_count, duration_s));
}

namespace detail {

std::string capture_message(long long word_count, double duration_s) {
  const double minutes = duration_s / 60.0;
  std::string duration;
  if (minutes >= 1) {
    duration = std::to_string(round_half_even(minutes)) + " minute";
    // The plural starts at 1.5 because rounding first gives 2 there: 89 s reads "1 minute", 90 s
    // "2 minutes".
    if (minutes >= 1.5) duration += "s";
  } else {
    duration = strings::counted(round_half_even(duration_s), "second", "seconds");
  }
  return strings::words(word_count) + " captured in " + duration + ".";
}

}  // namespace detail

}  // namespace quillory::notify
