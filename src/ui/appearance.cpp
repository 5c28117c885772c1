/*
 * Decides whether the program draws light or dark, and announces changes. Three inputs feed the
 * decision: the chosen mode, the settings portal's colour scheme over D-Bus, and the application
 * palette. Each of them ends in refresh(), which compares dark() with the last announced value and
 * emits only on a difference.
 */
#include "ui/appearance.h"

#include <QApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QEvent>
#include <QPalette>

namespace quillory::ui {

namespace {

constexpr const char* PORTAL_SERVICE = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* PORTAL_SETTINGS = "org.freedesktop.portal.Settings";
constexpr const char* APPEARANCE_NAMESPACE = "org.freedesktop.appearance";
constexpr const char* COLOR_SCHEME = "color-scheme";

// Read wraps the value in a second variant; SettingChanged and ReadOne do not.
std::optional<unsigned> scheme_of(QVariant value) {
  // Loops, so a value wrapped once, twice or not at all ends as the plain number.
  while (value.canConvert<QDBusVariant>() && value.metaType() == QMetaType::fromType<QDBusVariant>()) {
    value = value.value<QDBusVariant>().variant();
  }
  bool ok = false;
  const unsigned scheme = value.toUInt(&ok);
  return ok ? std::optional<unsigned>(scheme) : std::nullopt;
}

// Becomes null when the application object deletes its child, so instance() then builds a new one
// instead of using a dead pointer.
QPointer<Appearance> the_instance;

}  // namespace

// Returns a view of the constant table, not of the argument, so it stays valid after the caller's
// string is gone.
std::string_view known_appearance(std::string_view name) {
  for (auto known : APPEARANCES) {
    if (known == name) return known;
  }
  return APPEARANCES[0];
}

std::string_view next_appearance(std::string_view name) {
  const auto known = known_appearance(name);
  for (size_t i = 0; i < APPEARANCES.size(); ++i) {
    // "dark" is at index 2, and (2 + 1) % 3 leads back to "system".
    if (APPEARANCES[i] == known) return APPEARANCES[(i + 1) % APPEARANCES.size()];
  }
  return APPEARANCES[0];
}

std::string_view appearance_glyph(std::string_view name) {
  const auto known = known_appearance(name);
  if (known == "light") return "☀";
  if (known == "dark") return "☾";
  return "◐";
}

Appearance& Appearance::instance() {
  if (!the_instance) {
    the_instance = new Appearance(QCoreApplication::instance());
    the_instance->watch_portal(QDBusConnection::sessionBus());
  }
  return *the_instance;
}

Appearance::Appearance(QObject* parent) : QObject(parent) {
  // The palette changes with the desktop's theme (the macOS route, and Linux without a portal).
  if (parent) parent->installEventFilter(this);
  // Gives refresh() a starting point, so that the first signal means a real change.
  last_dark_ = dark();
}

void Appearance::refresh() {
  const bool now = dark();
  if (now == last_dark_) return;
  // Updated before the signal, so a slot that calls back into refresh() compares with the new
  // value.
  last_dark_ = now;
  emit changed(now);
}

void Appearance::set_mode(std::string_view mode) {
  mode_ = std::string(known_appearance(mode));
  refresh();
}

// A fixed mode wins, then the portal's 1 or 2; no answer or another number falls to the palette.
// Lightness runs from 0 to 255, so a #f0f0f0 window gives 240 and counts as light.
bool Appearance::dark() const {
  if (mode_ == "dark") return true;
  if (mode_ == "light") return false;
  if (portal_scheme_ == 1u) return true;
  if (portal_scheme_ == 2u) return false;
  return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

void Appearance::watch_portal(const QDBusConnection& bus) {
  // The old subscription must go first, or signals from both buses would set the scheme.
  if (watched_bus_) {
    watched_bus_->disconnect(PORTAL_SERVICE, PORTAL_PATH, PORTAL_SETTINGS, "SettingChanged", this,
                             SLOT(on_setting_changed(QDBusMessage)));
  }
  portal_scheme_.reset();
  refresh();
  watched_bus_ = bus;
  if (!bus.isConnected()) return;
  // Subscribed before the current value is requested, so a change in between is not missed.
  watched_bus_->connect(PORTAL_SERVICE, PORTAL_PATH, PORTAL_SETTINGS, "SettingChanged", this,
                        SLOT(on_setting_changed(QDBusMessage)));
  // Asked without waiting: a portal started on demand may take a while to answer.
  auto message = QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH, PORTAL_SETTINGS, "Read");
  message << QString(APPEARANCE_NAMESPACE) << QString(COLOR_SCHEME);
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    const QDBusMessage reply = call->reply();
    // An error reply, as when no portal runs, leaves the scheme unset and the palette in charge.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
    if (const auto scheme = scheme_of(reply.arguments().first())) set_portal_scheme(*scheme);
  });
}

void Appearance::on_setting_changed(const QDBusMessage& message) {
  const auto args = message.arguments();
  // The signal fires for other settings too; its arguments are namespace, key and value.
  if (args.size() != 3 || args[0].toString() != APPEARANCE_NAMESPACE || args[1].toString() != COLOR_SCHEME)
    return;
  if (const auto scheme = scheme_of(args[2])) set_portal_scheme(*scheme);
}

void Appearance::set_portal_scheme(unsigned scheme) {
  portal_scheme_ = scheme;
  refresh();
  emit portalSchemeChanged(scheme);
}

bool Appearance::eventFilter(QObject* watched, QEvent* event) {
  // A filter on the application object sees the events of other objects as well, hence the check
  // on watched.
  if (watched == parent() && event->type() == QEvent::ApplicationPaletteChange) {
    refresh();
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace quillory::ui
