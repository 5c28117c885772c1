#pragma once
// The machine's CPU time counters, for the transcription's thread rule (core/speech/threads.h).

#include <optional>
#include <string_view>

#include "core/speech/threads.h"

namespace quillory::platform {

// This machine's counters now (Linux: /proc/stat; macOS: the host's CPU load info).
std::optional<speech::MachineCpu> read_machine_cpu();

// The first line of Linux's /proc/stat ("cpu  user nice system idle iowait irq softirq steal
// guest guest_nice", in clock ticks of `ticks_per_s`); idle time is idle + iowait. Guest time
// is already inside user and nice.
std::optional<speech::MachineCpu> parse_proc_stat(std::string_view text, double ticks_per_s);

}  // namespace quillory::platform
