#include "ui_support.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

#include "support/test_support.h"

namespace quillory::testing {

// Events are processed before each check, so done() sees the effects of whatever was queued, and
// it runs at least as often as wait_until polls.
bool pump_until(const std::function<bool()>& done, double seconds) {
  return wait_until(
      [&] {
        QCoreApplication::processEvents();
        return done();
      },
      seconds);
}

// The initialiser uses window as the parent, so window must be declared before edit in the class;
// the window then deletes the edit.
PasteTarget::PasteTarget() : edit(new QLineEdit(&window)) {
  window.setWindowTitle("Dictation target");
  (new QVBoxLayout(&window))->addWidget(edit);
  window.resize(400, 80);
  window.show();
  window.activateWindow();
  edit->setFocus();
}

// The constructor only asks for activation and focus; the window system may grant them later, so
// call this before relying on either.
bool PasteTarget::focused(double seconds) {
  return pump_until([&] { return window.isActiveWindow() && edit->hasFocus(); }, seconds);
}

Status RecordingDesktop::write_clipboard(const std::string& text) {
  std::lock_guard lock(lock_);
  // Recorded before the refusal check, so refused writes appear in clipboard_writes() too. An
  // empty reason means that writes succeed.
  writes_.push_back(text);
  if (!refuse_.empty()) return Failure{refuse_};
  return {};
}

void RecordingDesktop::refuse_clipboard(std::string why) {
  std::lock_guard lock(lock_);
  refuse_ = std::move(why);
}

Status RecordingDesktop::open_accessibility_settings() {
  std::lock_guard lock(lock_);
  ++opened_;
  return {};
}

Status RecordingDesktop::edit_file(const std::filesystem::path& path) {
  std::lock_guard lock(lock_);
  edited_.push_back(path);
  return {};
}

std::vector<std::filesystem::path> RecordingDesktop::edited_files() const {
  std::lock_guard lock(lock_);
  // The copy is made while the lock is held, so the caller's list cannot change under it.
  return edited_;
}

std::vector<std::string> RecordingDesktop::clipboard_writes() const {
  std::lock_guard lock(lock_);
  return writes_;
}

int RecordingDesktop::settings_opened() const {
  std::lock_guard lock(lock_);
  return opened_;
}

UiTest::UiTest() {
  install_credential_store(keys);
  desktop::install_desktop_services(desktop);
}

// Both are uninstalled in the reverse order of installation, before the fixture's own members are
// destroyed.
UiTest::~UiTest() {
  desktop::install_desktop_services(nullptr);
  install_credential_store(nullptr);
}

QImage render(QWidget* widget) {
  // Through the window, as the screen shows it: a child's own grab would fill its corners
  // with its background.
  QWidget* window = widget->window();
  // Applies pending styling first, since a style sheet can change sizes and so the area computed
  // next.
  window->ensurePolished();
  const QRect area(widget->mapTo(window, QPoint(0, 0)), widget->size());
  return window->grab(area).toImage().convertToFormat(QImage::Format_RGB32);
}

// Gives "#RRGGBB" in capitals, so expected literals must be written in capitals as well.
std::string pixel(const QImage& image, int x, int y) {
  return QColor(image.pixel(x, y)).name(QColor::HexRgb).toUpper().toStdString();
}

int count_pixels(const QImage& image, const std::string& colour) {
  // rgb() sets alpha to 255, as pixel() does for the RGB32 images from render(), so whole values
  // can be compared.
  const QRgb wanted = QColor(QString::fromStdString(colour)).rgb();
  int n = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) n += image.pixel(x, y) == wanted;
  }
  return n;
}

}  // namespace quillory::testing
