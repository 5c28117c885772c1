#pragma once
// Key presses through the desktop portal's RemoteDesktop: one session, made at the first
// use (the desktop asks the writer once per session) and kept for later pastes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/desktop/desktop.h"

namespace quillory::linux_desktop {

namespace portal {
class Connection;
}

class PortalKeys {
 public:
  PortalKeys();
  ~PortalKeys();
  PortalKeys(const PortalKeys&) = delete;
  PortalKeys& operator=(const PortalKeys&) = delete;

  // Presses `keysyms` in order and releases them in reverse: Control_L, v gives Ctrl+V.
  // NotRun when there is no RemoteDesktop portal or no session could be made within
  // `timeout`; Refused when the writer or the desktop said no. Any thread, one at a time.
  desktop::Paste press(const std::vector<std::uint32_t>& keysyms, std::chrono::milliseconds timeout);

 private:
  bool open_session(std::chrono::steady_clock::time_point deadline, desktop::Paste& failure);
  bool send(const std::vector<std::uint32_t>& keysyms, std::string& error);

  std::mutex mutex_;
  std::unique_ptr<portal::Connection> connection_;
  std::string session_;
  std::chrono::steady_clock::time_point created_;
  bool missing_ = false;  // the portal has no RemoteDesktop: not asked again
};

}  // namespace quillory::linux_desktop
