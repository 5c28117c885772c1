// The appearance follows the freedesktop settings portal; a fake portal serves it on a
// private session bus started by the test, so no other test sees it.

#include "ui/appearance.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusVariant>
#include <QPushButton>
#include <QSignalSpy>

#include "support/test_support.h"
#include "ui/theme.h"
#include "ui_support.h"

namespace quillory::ui {
namespace {

class FakePortal : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public:
  uint scheme = 1;
  int reads = 0;

  void change(const QString& name_space, const QString& key, uint value) {
    scheme = value;
    emit SettingChanged(name_space, key, QDBusVariant(QVariant::fromValue(value)));
  }

 public slots:
  // Like the real portal's Read: the value wrapped in a second variant.
  QDBusVariant Read(const QString& name_space, const QString& key) {
    ++reads;
    if (name_space != "org.freedesktop.appearance" || key != "color-scheme") return QDBusVariant(QString());
    return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme))));
  }

 signals:
  void SettingChanged(const QString& name_space, const QString& key, const QDBusVariant& value);
};

class PortalAppearance : public testing::UiTest {
 protected:
  void SetUp() override {
    static int buses = 0;
    const auto socket = testing::test_dir() / ("bus" + std::to_string(++buses));
    bus_daemon_ = std::make_unique<testing::Child>(std::vector<std::string>{
        "dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket.string()});
    ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(socket); }))
        << "dbus-daemon did not start";
    address_ = QString::fromStdString("unix:path=" + socket.string());
  }

  QDBusConnection connect_as(const QString& role) {
    // A fresh name each time: a name still held from an earlier test's bus would be reused.
    static int made = 0;
    auto bus = QDBusConnection::connectToBus(address_, role + QString::number(++made));
    EXPECT_TRUE(bus.isConnected()) << bus.lastError().message().toStdString();
    return bus;
  }

  bool publish(FakePortal& portal) {
    auto bus = connect_as("portal");
    return bus.registerObject("/org/freedesktop/portal/desktop", &portal,
                              QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) &&
           bus.registerService("org.freedesktop.portal.Desktop");
  }

  static bool settle(const std::function<bool()>& condition) {
    return testing::wait_until([&] {
      QCoreApplication::processEvents();
      return condition();
    });
  }

  std::unique_ptr<testing::Child> bus_daemon_;
  QString address_;
};

TEST_F(PortalAppearance, SystemFollowsThePortalAndItsChanges) {
  FakePortal portal;
  ASSERT_TRUE(publish(portal));
  auto& appearance = Appearance::instance();
  appearance.set_mode("system");
  QWidget parent;
  auto* button = theme::quiet_button(&parent, "", {}, QSize(140, 52));
  QSignalSpy changed(&appearance, &Appearance::changed);

  appearance.watch_portal(connect_as("app"));
  ASSERT_TRUE(settle([&] { return appearance.portal_scheme().has_value(); }));
  EXPECT_EQ(portal.reads, 1);
  EXPECT_EQ(appearance.portal_scheme(), 1u);
  EXPECT_TRUE(appearance.dark());
  EXPECT_EQ(testing::pixel(testing::render(button), 70, 2), "#2E3742") << "open widgets follow at once";

  portal.change("org.freedesktop.appearance", "color-scheme", 2);
  ASSERT_TRUE(settle([&] { return appearance.portal_scheme() == 2u; }));
  EXPECT_FALSE(appearance.dark());
  EXPECT_EQ(testing::pixel(testing::render(button), 70, 2), "#F6F2E9");
  EXPECT_EQ(changed.count(), 2);

  // Another setting, and an explicit mode, are not the portal's to decide.
  portal.change("org.freedesktop.appearance", "accent-color", 1);
  appearance.set_mode("dark");
  portal.change("org.freedesktop.appearance", "color-scheme", 2);
  ASSERT_TRUE(settle([&] { return changed.count() >= 3; }));
  EXPECT_TRUE(appearance.dark());

  // "No preference" falls back to the palette, which is light here.
  appearance.set_mode("system");
  portal.change("org.freedesktop.appearance", "color-scheme", 0);
  ASSERT_TRUE(settle([&] { return appearance.portal_scheme() == 0u; }));
  EXPECT_FALSE(appearance.dark());
}

TEST_F(PortalAppearance, WithoutAPortalThePaletteDecides) {
  auto& appearance = Appearance::instance();
  appearance.set_mode("system");
  appearance.watch_portal(connect_as("app"));
  // The bus answers that no one owns the name; the palette's light window colour stays in charge.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_FALSE(appearance.portal_scheme().has_value());
  EXPECT_FALSE(appearance.dark());

  QSignalSpy changed(&appearance, &Appearance::changed);
  QPalette dark_palette = QGuiApplication::palette();
  dark_palette.setColor(QPalette::Window, QColor("#202020"));
  QGuiApplication::setPalette(dark_palette);
  QCoreApplication::processEvents();
  EXPECT_TRUE(appearance.dark());
  EXPECT_EQ(changed.count(), 1);
}

TEST(AppearanceNames, CycleAndGlyphs) {
  struct Case {
    const char *name, *next, *glyph;
  } cases[] = {
      {"system", "light", "◐"},
      {"light", "dark", "☀"},
      {"dark", "system", "☾"},
      {"sepia", "light", "◐"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_appearance(c.name), c.next) << c.name;
    EXPECT_EQ(appearance_glyph(c.name), c.glyph) << c.name;
  }
}

}  // namespace
}  // namespace quillory::ui

#include "appearance_test.moc"
