/*
 * Sends key combinations to the desktop over D-Bus through the portal's RemoteDesktop interface.
 * press() takes the lock, has open_session() make a session when none is kept, and lets send()
 * turn the keysyms into key-down and key-up calls. Connection and session outlive a press, so a
 * later one can go straight to send(). A failed key call drops the session, and `missing_`, once
 * set, stops further attempts for good.
 */
#include "platform/linux/portal_keys.h"

#include "core/frame/log.h"
#include "platform/linux/portal.h"

namespace quillory::linux_desktop {

namespace {

using Clock = std::chrono::steady_clock;
using desktop::Paste;
constexpr std::uint32_t KEYBOARD = 1;  // the RemoteDesktop device type
// Each key call gets this wait, apart from the time-out given to press(): Ctrl+V makes four calls,
// two down and two up.
constexpr std::chrono::milliseconds KEY_WAIT{1000};
constexpr std::chrono::seconds ASK_FOR{60};

// Start passes the token alone, SelectDevices adds `types`. The builder takes over the floating
// values and the caller's g_variant_new takes the result, so nothing is unreferenced here.
GVariant* token_options(const std::string& token, GVariant* types = nullptr) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  if (types) g_variant_builder_add(&builder, "{sv}", "types", types);
  return g_variant_builder_end(&builder);
}

}  // namespace

PortalKeys::PortalKeys() : created_(Clock::now()) {}
PortalKeys::~PortalKeys() = default;

bool PortalKeys::open_session(Clock::time_point deadline, Paste& failure) {
  auto remaining = [&] {
    // At least 1 ms, so that a deadline already passed does not yield a zero or negative wait.
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                    std::chrono::milliseconds(1));
  };
  std::string error;
  if (!connection_) {
    connection_ = portal::Connection::open(error);
    if (!connection_) {
      failure = {Paste::Outcome::NotRun, "no session bus: " + error};
      return false;
    }
  }
  portal::Connection& c = *connection_;
  const portal::Connection::Scope scope(c);
  const auto version = c.version(portal::REMOTE_DESKTOP, remaining());
  if (version.kind != portal::Connection::Version::Kind::Present) {
    // A portal that did not answer may still be starting: the next paste asks again, until
    // a minute has passed since the start.
    if (version.kind == portal::Connection::Version::Kind::Missing || Clock::now() - created_ > ASK_FOR)
      missing_ = true;
    log(tagged("Insert", "RemoteDesktop: " + version.error));
    failure = {Paste::Outcome::NotRun, missing_ ? "the desktop portal has no RemoteDesktop"
                                                : "the desktop portal did not answer: " + version.error};
    return false;
  }
  c.register_app(remaining());

  // Reads `error` as the request just before left it, so it must run before the next request. No
  // response becomes NotRun, a nonzero code Refused.
  const auto answered = [&](const std::optional<portal::Response>& response) {
    if (!response) {
      failure = {Paste::Outcome::NotRun, error};
      return false;
    }
    if (response->code != 0) {
      failure = {Paste::Outcome::Refused, "the desktop refused remote keyboard access"};
      return false;
    }
    return true;
  };

  // The same token goes into the options and to request(), since the portal builds the request's
  // object path from it; the session gets a token of its own.
  std::string token = c.token();
  GVariantBuilder create;
  g_variant_builder_init(&create, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&create, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&create, "{sv}", "session_handle_token", g_variant_new_string(c.token().c_str()));
  auto created =
      c.request(portal::REMOTE_DESKTOP, "CreateSession",
                g_variant_new("(@a{sv})", g_variant_builder_end(&create)), token, deadline, nullptr, error);
  if (!answered(created)) return false;
  const std::string session = portal::session_entry(created->results.get());
  if (session.empty()) {
    failure = {Paste::Outcome::NotRun, "CreateSession gave no session"};
    return false;
  }

  token = c.token();
  auto selected = c.request(
      portal::REMOTE_DESKTOP, "SelectDevices",
      g_variant_new("(o@a{sv})", session.c_str(), token_options(token, g_variant_new_uint32(KEYBOARD))),
      token, deadline, nullptr, error);
  // A session that goes no further is closed, not left open at the portal.
  const auto close = [&] {
    std::string ignored;
    (void)c.call(portal::SESSION, "Close", session.c_str(), nullptr, std::chrono::milliseconds(300), ignored);
  };
  if (!answered(selected)) {
    close();
    return false;
  }
  token = c.token();
  auto started = c.request(portal::REMOTE_DESKTOP, "Start",
                           g_variant_new("(os@a{sv})", session.c_str(), "", token_options(token)), token,
                           deadline, nullptr, error);
  if (!answered(started)) {
    close();
    return false;
  }
  // Stored only after Start has succeeded, because press() takes a non-empty `session_` as ready
  // for keys.
  session_ = session;
  log(tagged("Insert", "RemoteDesktop session started"));
  return true;
}

// Needs an open connection and session. The first failing call ends it; an empty list returns true
// without a call. State 1 is down, 0 is up.
bool PortalKeys::send(const std::vector<std::uint32_t>& keysyms, std::string& error) {
  auto key = [&](std::uint32_t keysym, std::uint32_t state) {
    return connection_->call(
        portal::REMOTE_DESKTOP, "NotifyKeyboardKeysym", portal::OBJECT_PATH,
        g_variant_new("(oa{sv}iu)", session_.c_str(), nullptr, static_cast<gint32>(keysym), state), KEY_WAIT,
        error);
  };
  for (std::uint32_t keysym : keysyms)
    if (!key(keysym, 1)) return false;
  for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it)
    if (!key(*it, 0)) return false;
  return true;
}

// The deadline starts once the lock is held, so waiting for another press does not count, and both
// attempts share it. With a session gone stale, the first attempt skips open_session(), fails in
// send() and clears `session_`; the second opens a new one and sends all the keys again.
Paste PortalKeys::press(const std::vector<std::uint32_t>& keysyms, std::chrono::milliseconds timeout) {
  const std::lock_guard lock(mutex_);
  if (missing_) return {Paste::Outcome::NotRun, "the desktop portal has no RemoteDesktop"};
  const auto deadline = Clock::now() + timeout;
  // A session the desktop has closed since fails its first key: one new session, then give up.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Paste failure;
    if (session_.empty() && !open_session(deadline, failure)) return failure;
    std::string error;
    if (send(keysyms, error)) return {Paste::Outcome::Sent, ""};
    log(tagged("Insert", "RemoteDesktop key failed: " + error));
    std::string ignored;  // closed before another is made, should it still be open
    (void)connection_->call(portal::SESSION, "Close", session_.c_str(), nullptr,
                            std::chrono::milliseconds(300), ignored);
    session_.clear();
  }
  return {Paste::Outcome::NotRun, "the RemoteDesktop session failed"};
}

}  // namespace quillory::linux_desktop
