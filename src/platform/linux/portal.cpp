/*
 * Opens a session-bus connection, finds out whether a portal interface is there, and turns the
 * portal's asynchronous Request/Response exchange into a blocking call bounded by a deadline and a
 * stop flag. version() has to report Present before request() can work, because it stores the
 * unique bus name that Responses are matched against. request() subscribes, sends the call, then
 * iterates the connection's context until on_response fills a shared Waiter. The remaining
 * functions build request paths, read entries of answer dictionaries, and turn a hotkey into the
 * desktop's trigger notation or compare it with one.
 */
#include "platform/linux/portal.h"

#include <xkbcommon/xkbcommon.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "core/capture/hotkey.h"
#include "core/frame/app_info.h"
#include "core/frame/strings.h"
#include "core/text/unicode_text.h"

namespace quillory::linux_desktop::portal {

namespace {

using Clock = std::chrono::steady_clock;

// Takes ownership of the error and frees it, so the caller must not touch it afterwards. Null is
// accepted and yields the fallback text.
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown D-Bus error";
  if (error) g_error_free(error);
  return text;
}

// GDBus reads -1 as "use the default timeout" and rejects other negative values, so a deadline
// already passed must not reach it as is: -250 ms left becomes 1.
int millis(std::chrono::milliseconds timeout) {
  return static_cast<int>(std::max<long long>(1, timeout.count()));
}

// What a Response signal delivered; shared with the subscription, which may outlive the wait.
struct Waiter {
  std::string sender;  // the portal's unique name: no other sender's Response counts
  bool done = false;
  unsigned code = 2;
  Variant results;
};

// Runs while the context is iterated. The first valid Response wins; later ones are ignored, since
// two subscriptions may feed the same Waiter. The type is checked before unpacking because
// g_variant_get requires a matching format.
void on_response(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                 GVariant* params, gpointer data) {
  auto& waiter = **static_cast<std::shared_ptr<Waiter>*>(data);
  if (waiter.done || !sender || waiter.sender != sender ||
      !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})")))
    return;
  guint32 code = 2;
  GVariant* results = nullptr;
  // The @ format hands over a new reference to the dictionary, which waiter.results then owns;
  // hence no unref here.
  g_variant_get(params, "(u@a{sv})", &code, &results);
  waiter.code = code;
  waiter.results.reset(results);
  waiter.done = true;
}

// The user data is a heap copy of the shared_ptr, deleted by the destroy callback, so the Waiter
// stays valid for a signal still queued when request() has returned. GDBus delivers to the context
// that is the thread's default at this moment, which is why a Scope must be active. The caller has
// to unsubscribe the returned id.
guint subscribe_response(GDBusConnection* bus, const std::string& path,
                         const std::shared_ptr<Waiter>& waiter) {
  return g_dbus_connection_signal_subscribe(
      bus, waiter->sender.c_str(), REQUEST, "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      on_response, new std::shared_ptr<Waiter>(waiter),
      [](gpointer data) { delete static_cast<std::shared_ptr<Waiter>*>(data); });
}

// Special keys by their xkbcommon names.
const std::map<std::string, std::string, std::less<>>& key_names() {
  // The keysym names for the page keys are Prior and Next; trigger_parts folds page_up and
  // page_down to the same words, so both spellings compare equal.
  static const std::map<std::string, std::string, std::less<>> names = {{"<space>", "space"},
                                                                        {"<enter>", "Return"},
                                                                        {"<tab>", "Tab"},
                                                                        {"<esc>", "Escape"},
                                                                        {"<backspace>", "BackSpace"},
                                                                        {"<delete>", "Delete"},
                                                                        {"<insert>", "Insert"},
                                                                        {"<home>", "Home"},
                                                                        {"<end>", "End"},
                                                                        {"<page_up>", "Prior"},
                                                                        {"<page_down>", "Next"},
                                                                        {"<up>", "Up"},
                                                                        {"<down>", "Down"},
                                                                        {"<left>", "Left"},
                                                                        {"<right>", "Right"},
                                                                        {"<caps_lock>", "Caps_Lock"},
                                                                        {"<menu>", "Menu"},
                                                                        {"<print_screen>", "Print"},
                                                                        {"<pause>", "Pause"},
                                                                        {"<scroll_lock>", "Scroll_Lock"},
                                                                        {"<num_lock>", "Num_Lock"}};
  return names;
}

const std::map<std::string, std::string, std::less<>>& modifier_names() {
  // shortcut_trigger reads this with at(), which throws on a missing key, so each modifier in its
  // order list needs an entry here.
  static const std::map<std::string, std::string, std::less<>> names = {
      {"<ctrl>", "CTRL"}, {"<alt>", "ALT"}, {"<shift>", "SHIFT"}, {"<cmd>", "LOGO"}};
  return names;
}

// The parts of a trigger text, lower-cased, with the desktops' several names for a modifier
// folded into one.
std::set<std::string> trigger_parts(std::string_view text) {
  // Looked up after lower-casing and bracket removal, so the keys must be lower-case and bare. The
  // lookup happens once, so an entry must lead straight to the final name, not to another alias.
  static const std::map<std::string, std::string, std::less<>> FOLD = {
      {"control", "ctrl"},  {"primary", "ctrl"},   {"ctl", "ctrl"},     {"super", "logo"},
      {"meta", "logo"},     {"win", "logo"},       {"mod4", "logo"},    {"mod1", "alt"},
      {"page_up", "prior"}, {"page_down", "next"}, {"enter", "return"}, {"esc", "escape"}};
  std::set<std::string> parts;
  size_t begin = 0;
  // The bound is inclusive, so an empty last part is still visited and then dropped. "Ctrl+Alt+D"
  // has size 10: parts start at 0, 5 and 9, then begin becomes 11 and the loop ends with {"ctrl",
  // "alt", "d"}.
  while (begin <= text.size()) {
    size_t end = text.find('+', begin);
    if (end == std::string_view::npos) end = text.size();
    std::string part = text::lower_utf8(strings::strip(text.substr(begin, end - begin)));
    // "<control>" becomes "control", which the next line folds to "ctrl". The size test leaves a
    // bare "<>" alone.
    if (part.size() > 2 && part.front() == '<' && part.back() == '>') part = part.substr(1, part.size() - 2);
    if (const auto folded = FOLD.find(part); folded != FOLD.end()) part = folded->second;
    if (!part.empty()) parts.insert(part);
    begin = end + 1;
  }
  return parts;
}

}  // namespace

std::unique_ptr<Connection> Connection::open(std::string& error, GMainContext* context) {
  GError* failure = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
  if (!address) {
    error = take_error(failure);
    return nullptr;
  }
  // The message-bus flag makes GDBus register with the bus and obtain a unique name, which
  // request_path depends on.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &failure);
  g_free(address);
  if (!bus) {
    error = take_error(failure);
    return nullptr;
  }
  // Losing the bus must not end the process, which is what GDBus does when exit-on-close is set.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  // The constructor is private, so make_unique cannot reach it. A caller's context gains a
  // reference here and a new one starts with its own, so the destructor drops exactly one either
  // way.
  return std::unique_ptr<Connection>(
      new Connection(bus, context ? g_main_context_ref(context) : g_main_context_new()));
}

// Closing comes first, then the non-blocking drain lets queued callbacks and their cleanup run
// before the context reference goes. On a context passed to open(), the drain also dispatches the
// caller's own pending sources.
Connection::~Connection() {
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
  // Subscriptions queued on the context are dropped with it.
  while (g_main_context_pending(context_)) g_main_context_iteration(context_, FALSE);
  g_main_context_unref(context_);
}

// Works in two steps, each with the full timeout, so it may block for about twice that long: read
// the property, then ask the bus who owns the portal's name. portal_ changes only when both
// succeed; a failure keeps the earlier value.
Connection::Version Connection::version(const char* interface, std::chrono::milliseconds timeout) {
  Version answer;
  GError* failure = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus_, BUS_NAME, OBJECT_PATH, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", interface, "version"), G_VARIANT_TYPE("(v)"),
                                  G_DBUS_CALL_FLAGS_NONE, millis(timeout), nullptr, &failure);
  if (!reply) {
    // Only the portal's own "no such interface" is final; a portal still being started at
    // login, or one that is slow, may answer the next time.
    const bool refused = g_error_matches(failure, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS) ||
                         g_error_matches(failure, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY) ||
                         g_error_matches(failure, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
                         g_error_matches(failure, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
    answer.kind = refused ? Version::Kind::Missing : Version::Kind::NoAnswer;
    answer.error = take_error(failure);
    return answer;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // A version of another type counts as 0 and is reported as Missing below, like a real 0.
  answer.number = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(value) : 0;
  g_variant_unref(value);
  g_variant_unref(reply);
  if (answer.number == 0) {
    answer.kind = Version::Kind::Missing;
    answer.error = std::string(interface) + " has no version";
    return answer;
  }
  // Asked after the property read, since that call may itself have started the portal through bus
  // activation, and before that the name could have no owner. `failure` is still null here because
  // the first call succeeded, as GLib requires for reuse.
  reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", BUS_NAME),
                                      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, millis(timeout), nullptr,
                                      &failure);
  if (!reply) {
    answer.kind = Version::Kind::NoAnswer;
    answer.error = take_error(failure);
    return answer;
  }
  const gchar* owner = nullptr;
  // The & format borrows the string from the reply, so it is copied into portal_ before the unref.
  g_variant_get(reply, "(&s)", &owner);
  portal_ = owner;
  g_variant_unref(reply);
  answer.kind = Version::Kind::Present;
  return answer;
}

// The outcome is dropped on purpose, and the null argument stands for an empty options dictionary.
void Connection::register_app(std::chrono::milliseconds timeout) {
  std::string ignored;
  // Portals without the registry know a host application by its process alone.
  (void)call(REGISTRY, "Register", OBJECT_PATH, g_variant_new("(sa{sv})", APP_ID, nullptr), timeout, ignored);
}

// Gives "quillory_" and four zero-padded groups of 8 hex digits, 41 characters in all. The token
// becomes the last element of an object path, where only letters, digits and underscores are
// allowed.
std::string Connection::token() {
  // A token another client could guess lets it answer in the portal's place with the right
  // path; the sender check refuses that too, and this keeps the path unknown besides.
  static thread_local std::random_device source;
  std::string text = "quillory_";
  for (int i = 0; i < 4; ++i) {
    // Eight digits and the terminating null.
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(source()));
    text += part;
  }
  return text;
}

std::string text_entry(GVariant* dict, const char* key) {
  // g_variant_lookup_value needs a dictionary, so null and other types are turned away first.
  if (!dict || !g_variant_is_of_type(dict, G_VARIANT_TYPE_VARDICT)) return "";
  // No expected type is passed, so a value of any type comes back as a new reference; the type
  // test below decides, and the unref is due in either case.
  GVariant* value = g_variant_lookup_value(dict, key, nullptr);
  if (!value) return "";
  std::string text;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
    text = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return text;
}

// text_entry also accepts a plain string, so the path syntax is checked here. The bare prefix
// passes the first test but fails the second, because an object path may not end in a slash.
std::string session_entry(GVariant* dict) {
  std::string handle = text_entry(dict, "session_handle");
  const std::string prefix = std::string(OBJECT_PATH) + "/session/";
  if (!handle.starts_with(prefix) || !g_variant_is_object_path(handle.c_str())) return "";
  return handle;
}

// Must match the path the portal derives itself: unique name ":1.42" with token "quillory_ab"
// gives ".../request/1_42/quillory_ab". The bus has to be a message-bus connection, as others have
// no unique name.
std::string request_path(GDBusConnection* bus, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(bus);
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  for (char& c : sender)
    if (c == '.') c = '_';
  return std::string(OBJECT_PATH) + "/request/" + sender + "/" + token;
}

// The reply's content is discarded and its type is not checked; `error` is left untouched on
// success.
bool Connection::call(const char* interface, const char* method, const char* path, GVariant* params,
                      std::chrono::milliseconds timeout, std::string& error) {
  GError* failure = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus_, BUS_NAME, path, interface, method, params, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, millis(timeout), nullptr, &failure);
  if (!reply) {
    error = take_error(failure);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

// done() is tested first, so a condition already met returns without blocking, even past the
// deadline. A null `stop` or an empty `deadline` switches that limit off. Since each iteration may
// block until the next tick, a stop or deadline can be noticed about 100 ms late.
void iterate_until(GMainContext* context, const std::function<bool()>& done, const std::atomic<bool>* stop,
                   std::optional<Clock::time_point> deadline) {
  // A short tick, so the deadline and a stop request are seen without a wake-up.
  GSource* tick = g_timeout_source_new(100);
  g_source_set_callback(
      tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(tick, context);
  while (!done() && !(stop && *stop) && (!deadline || Clock::now() < *deadline))
    g_main_context_iteration(context, TRUE);
  // Destroying detaches the tick from the context, and the unref gives back the reference from its
  // creation; both are needed.
  g_source_destroy(tick);
  g_source_unref(tick);
}

std::optional<Response> Connection::request(const char* interface, const char* method, GVariant* params,
                                            const std::string& token, Clock::time_point deadline,
                                            const std::atomic<bool>* stop, std::string& error) {
  // Without the portal's unique name there is no sender to match a Response against, so the call
  // is refused before anything is sent.
  if (portal_.empty()) {
    error = std::string(method) + ": the desktop portal has not answered yet";
    return std::nullopt;
  }
  auto waiter = std::make_shared<Waiter>();
  waiter->sender = portal_;
  const std::string expected = request_path(bus_, token);
  // Subscribed before the call goes out, because the Response may come before the method's reply
  // has been handled. One that arrives during the blocking call waits on the context until
  // iterate_until dispatches it.
  std::vector<guint> subscriptions = {subscribe_response(bus_, expected, waiter)};
  // The one deadline covers both the method call and the wait for the Response. The result may be
  // negative, which millis() raises to 1.
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  };
  GError* failure = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus_, BUS_NAME, OBJECT_PATH, interface, method, params,
                                                G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, millis(left()),
                                                nullptr, &failure);
  std::optional<Response> response;
  if (!reply) {
    error = std::string(method) + ": " + take_error(failure);
  } else {
    const gchar* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    // When the portal picked a path of its own, a second subscription listens there. Both share
    // the Waiter, so either can complete it.
    if (expected != handle)
      subscriptions.push_back(subscribe_response(bus_, handle, waiter));  // an older portal
    g_variant_unref(reply);
    iterate_until(
        context_, [&] { return waiter->done; }, stop, deadline);
    // Tested before the stop flag, so an answer that arrived just before a stop is still returned.
    // A cancelled or failed request also counts as an answer: the caller has to look at its code.
    if (waiter->done) {
      response = Response{waiter->code, std::move(waiter->results)};
    } else {
      error = std::string(method) + (stop && *stop ? ": stopped" : ": the desktop did not answer in time");
    }
  }
  // Reached after success, call error and time-out alike. The heap copies held by the
  // subscriptions are released through their destroy callback, possibly later from the context.
  for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(bus_, id);
  return response;
}

// Yields "" when the hotkey does not parse, and when anything but exactly one non-modifier key
// remains. "<shift>+<f5>" gives "SHIFT+F5".
std::string shortcut_trigger(const std::string& hotkey) {
  std::set<Key> keys;
  try {
    keys = parse_hotkey(normalize_hotkey(hotkey));
  } catch (const std::exception&) {
    return "";
  }
  std::string modifiers, key;
  // Erasing while testing leaves just the non-modifier keys in the set, and the fixed list gives
  // the same modifier order for any spelling of the hotkey.
  for (const char* order : {"<ctrl>", "<alt>", "<shift>", "<cmd>"})
    if (keys.erase(order)) modifiers += modifier_names().at(order) + "+";
  if (keys.size() != 1) return "";
  const Key& only = *keys.begin();
  if (const auto named = key_names().find(only); named != key_names().end()) {
    key = named->second;
  } else if (only.size() > 3 && only.starts_with("<f") && only.back() == '>') {
    // Cuts "<f" and ">": "<f12>" has size 5, so two characters from index 2 give "12", then "F12".
    key = only.substr(2, only.size() - 3);
    key.insert(key.begin(), 'F');
  } else if (only.front() != '<') {
    // A printable key must be a single code point, which xkbcommon turns into a keysym name: "/"
    // becomes "slash" and "é" becomes "eacute".
    const auto code_points = text::decode_utf8(only);
    if (code_points.size() != 1) return "";
    char name[64];
    const xkb_keysym_t sym = xkb_utf32_to_keysym(static_cast<uint32_t>(code_points[0]));
    if (sym == XKB_KEY_NoSymbol || xkb_keysym_get_name(sym, name, sizeof name) <= 0) return "";
    key = name;
  } else {
    return "";
  }
  return modifiers + key;
}

// Compares sets, so order and case do not matter: "Control+Page_Up" and "<ctrl>+<page_up>"
// (trigger "CTRL+Prior") both reduce to {"ctrl", "prior"}. The empty test keeps a hotkey without a
// trigger from matching an empty description.
bool same_trigger(const std::string& description, const std::string& hotkey) {
  const std::string trigger = shortcut_trigger(hotkey);
  return !trigger.empty() && trigger_parts(description) == trigger_parts(trigger);
}

}  // namespace quillory::linux_desktop::portal
