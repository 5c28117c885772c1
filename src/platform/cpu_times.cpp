/*
 * Turns the kernel's running CPU tick counts into seconds: a total, and the idle part which that
 * total includes. On macOS read_machine_cpu asks the Mach host, elsewhere it hands the first line
 * of /proc/stat to parse_proc_stat. A failed read or a malformed line gives nullopt. The counts
 * only accumulate, so a load figure needs the difference between two readings.
 */
#include "platform/cpu_times.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>
#include <vector>

#if defined(__APPLE__)
#include <mach/mach.h>
#include <mach/mach_host.h>
#endif

namespace quillory::platform {

std::optional<speech::MachineCpu> parse_proc_stat(std::string_view text, double ticks_per_s) {
  if (!(ticks_per_s > 0)) return std::nullopt;
  const auto end = text.find('\n');
  std::string_view line = text.substr(0, end);
  // The space matters: it accepts the line for all processors together and turns down "cpu0" and
  // the like.
  if (line.substr(0, 4) != "cpu ") return std::nullopt;
  line.remove_prefix(4);
  std::vector<unsigned long long> fields;
  while (!line.empty()) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty()) break;
    unsigned long long value = 0;
    const auto [next, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (error != std::errc() || (next != line.data() + line.size() && *next != ' ')) return std::nullopt;
    fields.push_back(value);
    line.remove_prefix(std::size_t(next - line.data()));
  }
  if (fields.size() < 4) return std::nullopt;
  // user nice system idle [iowait irq softirq steal]: guest and guest_nice are counted in
  // user and nice already.
  const std::size_t counted = std::min<std::size_t>(fields.size(), 8);
  unsigned long long total = 0;
  for (std::size_t i = 0; i < counted; ++i) total += fields[i];
  // Older kernels may leave iowait out, hence the size check. "cpu  10 0 5 80 5" at 100 ticks per
  // second gives a total of 1.0 s and 0.85 s idle.
  const unsigned long long idle = fields[3] + (fields.size() > 4 ? fields[4] : 0);
  return speech::MachineCpu{double(total) / ticks_per_s, double(idle) / ticks_per_s};
}

std::optional<speech::MachineCpu> read_machine_cpu() {
#if defined(__APPLE__)
  host_cpu_load_info_data_t info{};
  mach_msg_type_number_t count = HOST_CPU_LOAD_INFO_COUNT;
  if (host_statistics(mach_host_self(), HOST_CPU_LOAD_INFO, reinterpret_cast<host_info_t>(&info), &count) !=
      KERN_SUCCESS)
    return std::nullopt;
  double total = 0;
  // The idle state is summed too, so the total means the same as in parse_proc_stat.
  for (int i = 0; i < CPU_STATE_MAX; ++i) total += double(info.cpu_ticks[i]);
  const double ticks = double(sysconf(_SC_CLK_TCK));
  if (!(ticks > 0)) return std::nullopt;
  return speech::MachineCpu{total / ticks, double(info.cpu_ticks[CPU_STATE_IDLE]) / ticks};
#else
  std::ifstream in("/proc/stat");
  std::string first;
  if (!std::getline(in, first)) return std::nullopt;
  return parse_proc_stat(first, double(sysconf(_SC_CLK_TCK)));
#endif
}

}  // namespace quillory::platform
