#include "platform/linux/portal_keyboard.h"

#include <atomic>
#include <optional>

#include "core/frame/log.h"
#include "core/frame/portable.h"
#include "platform/linux/portal.h"

namespace quillory::linux_desktop {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds CALL_WAIT{2000};
// BindShortcuts may wait for the writer in a dialog; a stop request ends the wait sooner.
constexpr std::chrono::minutes BIND_WAIT{30};
constexpr std::chrono::seconds RECREATE_PAUSE{1};
// A portal that does not answer the version query may still be starting (at login): it is
// asked again, each pause twice the last, for this long before the writer is told.
constexpr std::chrono::seconds FIND_FOR{60};
constexpr std::chrono::milliseconds FIRST_PAUSE{500};
constexpr std::chrono::milliseconds LONGEST_PAUSE{8000};

constexpr const char* FAILED_NOTICE =
    "Hotkey: the desktop's shortcut service failed — bind a key to the command \"quillory-cli dictate "
    "toggle\" instead";
constexpr const char* REFUSED_NOTICE =
    "Hotkey: the desktop refused the shortcut — bind a key to the command \"quillory-cli dictate toggle\" "
    "instead";
constexpr const char* NO_KEY_NOTICE =
    "Hotkey: the desktop gave Dictate no key — choose one in its shortcut settings";

void portal_log(const std::string& message) { log(tagged("Hotkey", "portal: " + message)); }

GVariant* options_with(std::initializer_list<std::pair<const char*, GVariant*>> entries) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [key, value] : entries) g_variant_builder_add(&builder, "{sv}", key, value);
  return g_variant_builder_end(&builder);
}

}  // namespace

struct PortalKeyboardListener::Session {
  std::string hotkey;
  std::string id, description;
  Handler on_press, on_release;
  Notice notice;
  GMainContext* context = g_main_context_new();
  std::atomic<bool> stopping{false};

  // The listener thread's own.
  std::string portal;  // the portal's unique name: signals from anyone else are ignored
  std::string session_handle;
  bool closed = false;

  ~Session() { g_main_context_unref(context); }

  void say(const std::string& text) {
    portal_log(text);
    if (!stopping && notice) notice(text);
  }

  static void on_shortcut(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                          const gchar* signal, GVariant* params, gpointer data) {
    auto& s = *static_cast<Session*>(data);
    if (s.stopping || !sender || s.portal != sender || std::string_view(path) != portal::OBJECT_PATH ||
        !g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})")))
      return;
    const gchar* handle = nullptr;
    const gchar* id = nullptr;
    g_variant_get(params, "(&o&sta{sv})", &handle, &id, nullptr, nullptr);
    if (s.session_handle != handle || std::string_view(id) != s.id) return;
    try {
      (std::string_view(signal) == "Activated" ? s.on_press : s.on_release)(SHORTCUT_KEY);
    } catch (...) {
      // The handlers report their own failures.
    }
  }

  static void on_closed(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar*,
                        GVariant*, gpointer data) {
    auto& s = *static_cast<Session*>(data);
    if (sender && s.portal == sender && !s.session_handle.empty() && s.session_handle == path)
      s.closed = true;
  }

  // The portal left the bus (or another process took its name): its sessions went with it.
  static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* params, gpointer data) {
    auto& s = *static_cast<Session*>(data);
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) return;
    const gchar* owner = nullptr;
    g_variant_get(params, "(&s&s&s)", nullptr, nullptr, &owner);
    // The portal's first appearance (activated by our own query) is the owner we talk to.
    if (!s.portal.empty() && s.portal != owner) s.closed = true;
  }

  // Iterates the context until stopped or `done`, or until `until` when given.
  void wait(const std::function<bool()>& done, std::optional<Clock::time_point> until = std::nullopt) {
    portal::iterate_until(context, done, &stopping, until);
  }

  // Makes a session and binds the shortcut; false when there is no point trying again.
  bool bind(portal::Connection& c) {
    std::string error;
    const std::string token = c.token();
    auto created = c.request(
        portal::GLOBAL_SHORTCUTS, "CreateSession",
        g_variant_new("(@a{sv})",
                      options_with({{"handle_token", g_variant_new_string(token.c_str())},
                                    {"session_handle_token", g_variant_new_string(c.token().c_str())}})),
        token, Clock::now() + CALL_WAIT * 5, &stopping, error);
    if (stopping) return false;
    if (!created || created->code != 0) {
      portal_log(created ? "CreateSession answered " + std::to_string(created->code) : error);
      say(FAILED_NOTICE);
      return false;
    }
    session_handle = portal::session_entry(created->results.get());
    closed = false;
    if (session_handle.empty()) {
      say(FAILED_NOTICE);
      return false;
    }

    const std::string trigger = portal::shortcut_trigger(hotkey);
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(description.c_str()));
    if (!trigger.empty())
      g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(trigger.c_str()));
    g_variant_builder_add(&shortcuts, "(s@a{sv})", id.c_str(), g_variant_builder_end(&props));
    const std::string bind_token = c.token();
    auto bound = c.request(
        portal::GLOBAL_SHORTCUTS, "BindShortcuts",
        g_variant_new("(o@a(sa{sv})s@a{sv})", session_handle.c_str(), g_variant_builder_end(&shortcuts), "",
                      options_with({{"handle_token", g_variant_new_string(bind_token.c_str())}})),
        bind_token, Clock::now() + BIND_WAIT, &stopping, error);
    if (stopping) return false;
    if (!bound) {
      portal_log(error);
      say(FAILED_NOTICE);
      return false;
    }
    if (bound->code != 0) {
      say(REFUSED_NOTICE);
      return false;
    }
    std::string chosen;
    bool listed = false;
    if (GVariant* list =
            g_variant_lookup_value(bound->results.get(), "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))) {
      GVariantIter iter;
      g_variant_iter_init(&iter, list);
      const gchar* id = nullptr;
      GVariant* props_out = nullptr;
      while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props_out)) {
        if (std::string_view(id) == this->id) {
          listed = true;
          chosen = portal::text_entry(props_out, "trigger_description");
        }
        g_variant_unref(props_out);
      }
      g_variant_unref(list);
    }
    if (listed && chosen.empty()) {
      say(NO_KEY_NOTICE);
    } else if (listed && !portal::same_trigger(chosen, hotkey)) {
      say("Hotkey: the desktop bound Dictate to " + chosen);
    }
    portal_log("bound \"" + id + "\" (" + (chosen.empty() ? trigger : chosen) + ")");
    return true;
  }

  void run() {
    std::string error;
    auto connection = portal::Connection::open(error, context);
    if (!connection) {
      portal_log("no session bus: " + error);
      say(BIND_A_KEY_NOTICE);
    } else {
      portal::Connection::Scope scope(*connection);
      serve(*connection);
    }
    wait([] { return false; });  // a listener that cannot listen still runs until stopped
  }

  // Asks for GlobalShortcuts until the portal answers or says it has none; false when
  // there is none (the writer has been told) or on a stop.
  bool find_portal(portal::Connection& c) {
    const auto give_up = Clock::now() + FIND_FOR;
    auto pause = std::chrono::milliseconds(FIRST_PAUSE);
    while (!stopping) {
      const auto version = c.version(portal::GLOBAL_SHORTCUTS, CALL_WAIT);
      if (version.kind == portal::Connection::Version::Kind::Present) return true;
      if (version.kind == portal::Connection::Version::Kind::Missing || Clock::now() + pause > give_up) {
        portal_log("no GlobalShortcuts: " + version.error);
        say(BIND_A_KEY_NOTICE);
        return false;
      }
      portal_log("the portal did not answer (" + version.error + "); asking again");
      wait([] { return false; }, Clock::now() + pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(LONGEST_PAUSE));
    }
    return false;
  }

  // Closes the session, if any, so that no session is left open at the portal.
  void close_session(portal::Connection& c) {
    if (!session_handle.empty()) {
      std::string ignored;
      (void)c.call(portal::SESSION, "Close", session_handle.c_str(), nullptr, std::chrono::milliseconds(300),
                   ignored);
    }
    session_handle.clear();
  }

  void serve(portal::Connection& c) {
    GDBusConnection* bus = c.bus();
    // Only the bus itself sends as org.freedesktop.DBus.
    const guint owner_changed = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        portal::BUS_NAME, G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, this, nullptr);
    while (!stopping && find_portal(c)) {
      c.register_app(CALL_WAIT);
      portal = c.portal();
      const auto subscribe = [&](const char* interface, const char* member, const char* path,
                                 GDBusSignalCallback callback) {
        return g_dbus_connection_signal_subscribe(bus, portal.c_str(), interface, member, path, nullptr,
                                                  G_DBUS_SIGNAL_FLAGS_NONE, callback, this, nullptr);
      };
      const guint subscriptions[] = {
          subscribe(portal::GLOBAL_SHORTCUTS, "Activated", portal::OBJECT_PATH, on_shortcut),
          subscribe(portal::GLOBAL_SHORTCUTS, "Deactivated", portal::OBJECT_PATH, on_shortcut),
          subscribe(portal::SESSION, "Closed", nullptr, on_closed)};
      closed = false;
      const bool bound = bind(c);
      if (bound) wait([this] { return closed; });
      // Closed (or refused, or stopping): whatever is left of the session goes before
      // anything new is made.
      close_session(c);
      for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(bus, id);
      if (!bound || stopping) break;
      // The desktop (or the writer) ended the session: bind again on a new one.
      portal_log("session closed; making a new one");
      wait([] { return false; }, Clock::now() + RECREATE_PAUSE);
    }
    g_dbus_connection_signal_unsubscribe(bus, owner_changed);
  }
};

void PortalKeyboardListener::start(Handler on_press, Handler on_release) {
  if (session_) throw std::runtime_error("the keyboard listener is already running");
  auto s = std::make_shared<Session>();
  s->hotkey = hotkey_;
  s->id = id_;
  s->description = description_;
  s->on_press = std::move(on_press);
  s->on_release = std::move(on_release);
  s->notice = notice_;
  thread_.start([s] {
    portable::name_this_thread(THREAD_NAME);
    s->run();
  });
  session_ = std::move(s);
}

void PortalKeyboardListener::stop() {
  if (!session_) return;
  const std::shared_ptr<Session> s = std::move(session_);
  // A handler in flight finishes first: what it calls may be gone once this returns.
  thread_.stop([&s] {
    s->stopping = true;
    g_main_context_wakeup(s->context);
  });
}

}  // namespace quillory::linux_desktop
