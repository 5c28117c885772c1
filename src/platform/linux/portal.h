#pragma once
// The desktop portal (xdg-desktop-portal) over GDBus: a private session-bus connection with
// its own main context, the request/response pattern of portal methods, and the
// application id registration every host application makes before its first portal call.

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillory::linux_desktop::portal {

inline constexpr const char* BUS_NAME = "org.freedesktop.portal.Desktop";
inline constexpr const char* OBJECT_PATH = "/org/freedesktop/portal/desktop";
inline constexpr const char* GLOBAL_SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts";
inline constexpr const char* REMOTE_DESKTOP = "org.freedesktop.portal.RemoteDesktop";
inline constexpr const char* SESSION = "org.freedesktop.portal.Session";
inline constexpr const char* REQUEST = "org.freedesktop.portal.Request";
inline constexpr const char* REGISTRY = "org.freedesktop.host.portal.Registry";

// A GVariant reference that is released with its owner.
struct VariantDeleter {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

// A portal request's answer: 0 success, 1 cancelled by the writer, 2 any other end.
struct Response {
  unsigned code = 2;
  Variant results;  // a{sv}
};

class Connection {
 public:
  // The session bus named by DBUS_SESSION_BUS_ADDRESS (or the default); none with `error`
  // set. Its signals are dispatched on `context` (a new one when none is given).
  static std::unique_ptr<Connection> open(std::string& error, GMainContext* context = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  GDBusConnection* bus() const { return bus_; }
  // Signals subscribed while this context is the thread's default are dispatched by
  // iterating it (see Scope).
  GMainContext* context() const { return context_; }

  // Makes the connection's context the calling thread's default while it lives.
  class Scope {
   public:
    explicit Scope(const Connection& c) : context_(c.context()) {
      g_main_context_push_thread_default(context_);
    }
    ~Scope() { g_main_context_pop_thread_default(context_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    GMainContext* context_;
  };

  // The interface's "version" property. Missing when the portal answered that it has no such
  // interface; NoAnswer when it did not answer (not running yet, still starting, timed out),
  // which is worth asking again. An answer also fixes the portal's unique name (portal()).
  struct Version {
    enum class Kind { Present, Missing, NoAnswer } kind = Kind::NoAnswer;
    unsigned number = 0;
    std::string error;
  };
  Version version(const char* interface, std::chrono::milliseconds timeout);
  // The unique bus name of the process that owns the portal's name, as found by the last
  // version(); "" before. Signals are taken only from it: any client on the session bus
  // may send a signal with the portal's interface and path.
  const std::string& portal() const { return portal_; }
  // Registry.Register(APP_ID). Portals before the registry lack it; that is not a failure.
  void register_app(std::chrono::milliseconds timeout);

  // A fresh, unguessable token for handle_token and session_handle_token options.
  std::string token();

  // Calls `method` of `interface` with `params` (floating, consumed), whose options carry
  // handle_token `token`, and waits for the Request's Response while iterating the context
  // (a Scope must be active). Only a Response sent by portal() counts. None with `error` set
  // on a call error, at `deadline`, or once `stop` is set.
  std::optional<Response> request(const char* interface, const char* method, GVariant* params,
                                  const std::string& token, std::chrono::steady_clock::time_point deadline,
                                  const std::atomic<bool>* stop, std::string& error);

  // A plain method call; false with `error` set on failure.
  bool call(const char* interface, const char* method, const char* path, GVariant* params,
            std::chrono::milliseconds timeout, std::string& error);

  // Wakes a thread iterating the context (for stop requests).
  void wake() const { g_main_context_wakeup(context_); }

 private:
  Connection(GDBusConnection* bus, GMainContext* context) : bus_(bus), context_(context) {}
  GDBusConnection* bus_;
  GMainContext* context_;
  std::string portal_;
};

// Iterates `context` (on the thread that owns it) until `done()`, until `stop` is set, or until
// `deadline` when given.
void iterate_until(GMainContext* context, const std::function<bool()>& done, const std::atomic<bool>* stop,
                   std::optional<std::chrono::steady_clock::time_point> deadline);

// The portal's request path for `token` on this connection.
std::string request_path(GDBusConnection* bus, const std::string& token);

// A text entry ("s" or "o") of an a{sv} answer; "" when absent or of another type.
std::string text_entry(GVariant* dict, const char* key);
// The session handle of a CreateSession answer: an object path under the portal's session
// path, or "" for anything else.
std::string session_entry(GVariant* dict);

// "<ctrl>+<alt>+d" → "CTRL+ALT+d" (modifiers CTRL, ALT, SHIFT, LOGO and an xkbcommon key
// name, as the desktop's shortcuts format wants); "" when a part has no such name.
std::string shortcut_trigger(const std::string& hotkey);

// Whether the desktop's description of a trigger ("Ctrl+Alt+D", "CTRL+ALT+d") names the
// same keys as `hotkey`.
bool same_trigger(const std::string& description, const std::string& hotkey);

}  // namespace quillory::linux_desktop::portal
