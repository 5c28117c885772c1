#pragma once
// Diagnostics. `log` appends one stamped line to the debug log and never fails towards
// its caller; `say` writes one tagged line to standard output.

#include <ctime>
#include <string>
#include <string_view>

namespace quillory {

// Appends "[HH:MM:SS.mmm] message\n" to debug.log, creating the support directories first.
// Safe from any thread: the whole line goes out in one append.
void log(std::string_view message);

// Prints "[tag] message" on standard output as one write.
void say(std::string_view tag, std::string_view message);

// Sends `say`'s lines to another descriptor: the command-line tool keeps standard output
// for its results and reports on standard error.
void redirect_say(int fd);

// "[tag] message" without the newline, for lines headed to the debug log.
std::string tagged(std::string_view tag, std::string_view message);

namespace detail {
// The debug-log line for a local time and its microseconds; milliseconds are cut, not rounded.
std::string log_line(const std::tm& local, long microseconds, std::string_view message);
}  // namespace detail

}  // namespace quillory
