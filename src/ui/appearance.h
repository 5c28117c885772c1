#pragma once
// The one process-wide appearance: "system", "light" or "dark". "system" follows the
// desktop: on Linux the freedesktop settings portal's org.freedesktop.appearance
// color-scheme (read over D-Bus and followed through SettingChanged), otherwise, and while
// the portal states no preference, the lightness of the palette's window colour.
// UI thread only.

#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <array>
#include <optional>
#include <string>
#include <string_view>

class QDBusMessage;

namespace quillory::ui {

// The order of the appearance button's cycle.
inline constexpr std::array<std::string_view, 3> APPEARANCES{"system", "light", "dark"};
// A known name, or "system" for anything else.
std::string_view known_appearance(std::string_view name);
// The next name in the cycle (after "dark" comes "system").
std::string_view next_appearance(std::string_view name);
// "◐", "☀" or "☾".
std::string_view appearance_glyph(std::string_view name);

class Appearance : public QObject {
  Q_OBJECT

 public:
  // The process's instance, made on first use as a child of the application object (a
  // QApplication must exist). The portal is watched on the session bus.
  static Appearance& instance();

  // Any name; unknown ones count as "system".
  void set_mode(std::string_view mode);
  const std::string& mode() const { return mode_; }
  // Whether pairs draw their dark value now.
  bool dark() const;

  // Follows the portal on `bus` instead (tests start their own). The answer arrives later;
  // until then the palette decides.
  void watch_portal(const QDBusConnection& bus);
  // The portal's color-scheme (0 no preference, 1 dark, 2 light) once known.
  std::optional<unsigned> portal_scheme() const { return portal_scheme_; }

 signals:
  // After every change of `dark()`.
  void changed(bool dark);
  // After each portal answer or SettingChanged signal about the color-scheme.
  void portalSchemeChanged(unsigned scheme);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private slots:
  void on_setting_changed(const QDBusMessage& message);

 private:
  explicit Appearance(QObject* parent);
  void set_portal_scheme(unsigned scheme);
  // Emits `changed` when `dark()` now differs from its last value.
  void refresh();

  std::string mode_ = "system";
  std::optional<unsigned> portal_scheme_;
  std::optional<QDBusConnection> watched_bus_;
  bool last_dark_ = false;
};

}  // namespace quillory::ui
