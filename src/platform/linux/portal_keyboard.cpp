#include "platform/linux/portal_keyboard.h"

#include <pthread.h>

#include <atomic>
#include <optional>

#include "core/frame/log.h"
#include "platform/linux/portal.h"

namespace quillory::linux_desktop {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds CALL_WAIT{2000};
// BindShortcuts may wait for the writer in a dialog; a stop request ends the wait sooner.
constexpr std::chrono::minutes BIND_WAIT{30};
constexpr std::chrono::seconds RECREATE_PAUSE{1};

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

// A text entry of an a{sv} ("s" or "o"); "" when absent.
std::string text_entry(GVariant* dict, const char* key) {
  if (!dict) return "";
  GVariant* value = g_variant_lookup_value(dict, key, nullptr);
  if (!value) return "";
  std::string text;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
    text = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return text;
}

}  // namespace

struct PortalKeyboardListener::Session {
  std::string hotkey;
  Handler on_press, on_release;
  Notice notice;
  GMainContext* context = g_main_context_new();
  std::atomic<bool> stopping{false};

  // The listener thread's own.
  std::string session_handle;
  bool closed = false;

  ~Session() { g_main_context_unref(context); }

  void say(const std::string& text) {
    portal_log(text);
    if (!stopping && notice) notice(text);
  }

  static void on_shortcut(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                          GVariant* params, gpointer data) {
    auto& s = *static_cast<Session*>(data);
    if (s.stopping || !g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* handle = nullptr;
    const gchar* id = nullptr;
    g_variant_get(params, "(&o&sta{sv})", &handle, &id, nullptr, nullptr);
    if (s.session_handle != handle || std::string_view(id) != SHORTCUT_ID) return;
    try {
      (std::string_view(signal) == "Activated" ? s.on_press : s.on_release)(SHORTCUT_KEY);
    } catch (...) {
      // The handlers report their own failures.
    }
  }

  static void on_closed(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                        GVariant*, gpointer data) {
    auto& s = *static_cast<Session*>(data);
    if (s.session_handle == path) s.closed = true;
  }

  // Iterates the context until stopped or `done`, or until `until` when given.
  void wait(const std::function<bool()>& done, std::optional<Clock::time_point> until = std::nullopt) {
    GSource* tick = g_timeout_source_new(100);
    g_source_set_callback(
        tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, context);
    while (!stopping && !done() && (!until || Clock::now() < *until)) g_main_context_iteration(context, TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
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
    session_handle = text_entry(created->results.get(), "session_handle");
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
    g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(SHORTCUT_DESCRIPTION));
    if (!trigger.empty())
      g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(trigger.c_str()));
    g_variant_builder_add(&shortcuts, "(s@a{sv})", SHORTCUT_ID, g_variant_builder_end(&props));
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
        if (std::string_view(id) == SHORTCUT_ID) {
          listed = true;
          chosen = text_entry(props_out, "trigger_description");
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
    portal_log("bound \"" + std::string(SHORTCUT_ID) + "\" (" + (chosen.empty() ? trigger : chosen) + ")");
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

  void serve(portal::Connection& c) {
    if (c.version(portal::GLOBAL_SHORTCUTS, CALL_WAIT) == 0) {
      say(BIND_A_KEY_NOTICE);
      return;
    }
    c.register_app(CALL_WAIT);
    GDBusConnection* bus = c.bus();
    const guint activated = g_dbus_connection_signal_subscribe(
        bus, nullptr, portal::GLOBAL_SHORTCUTS, "Activated", portal::OBJECT_PATH, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_shortcut, this, nullptr);
    const guint deactivated = g_dbus_connection_signal_subscribe(
        bus, nullptr, portal::GLOBAL_SHORTCUTS, "Deactivated", portal::OBJECT_PATH, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_shortcut, this, nullptr);
    const guint closing =
        g_dbus_connection_signal_subscribe(bus, nullptr, portal::SESSION, "Closed", nullptr, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_closed, this, nullptr);
    while (!stopping && bind(c)) {
      wait([this] { return closed; });
      if (stopping) break;
      // The desktop (or the writer) ended the session: bind again on a new one.
      portal_log("session closed; making a new one");
      session_handle.clear();
      wait([] { return false; }, Clock::now() + RECREATE_PAUSE);
    }
    if (!session_handle.empty() && !closed) {
      std::string ignored;
      (void)c.call(portal::SESSION, "Close", session_handle.c_str(), nullptr, std::chrono::milliseconds(300),
                   ignored);
    }
    session_handle.clear();
    for (guint id : {activated, deactivated, closing}) g_dbus_connection_signal_unsubscribe(bus, id);
  }
};

void PortalKeyboardListener::start(Handler on_press, Handler on_release) {
  if (session_) throw std::runtime_error("the keyboard listener is already running");
  auto s = std::make_shared<Session>();
  s->hotkey = hotkey_;
  s->on_press = std::move(on_press);
  s->on_release = std::move(on_release);
  s->notice = notice_;
  thread_.start([s] {
    pthread_setname_np(pthread_self(), THREAD_NAME);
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
