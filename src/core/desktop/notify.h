#pragma once
// Local notifications, including the capture toast after a successful insertion.
// Never fails towards the caller: a notification that cannot be posted logs
// "[Notify] failed: {e}".

#include <string>

namespace quillory::notify {

// Posts without waiting for the notification to be shown. Any thread.
void notify(const std::string& title, const std::string& message);

// Posts "{word_count} words captured in {duration}." with the title "Quillory".
void capture_toast(long long word_count, double duration_s);

namespace detail {
// The capture toast's message: minutes from 60 s on ("1 minute", "2 minutes"), seconds
// below ("0 seconds", "46 seconds"), each rounded half to even.
std::string capture_message(long long word_count, double duration_s);
}  // namespace detail

}  // namespace quillory::notify
