#pragma once
// What the UI tests share: a QApplication per test, an in-memory key store (so settings
// saves go through), desktop services that record instead of acting.

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QObject>
#include <QWidget>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/desktop/desktop.h"
#include "core/frame/credentials.h"
#include "support/manual_scheduler.h"

class QLineEdit;

namespace quillory::testing {

class MemoryKeyStore final : public CredentialStore {
 public:
  std::string read() override { return key; }
  void write(const std::string& k) override { key = k; }
  std::string key;
};

// Records clipboard writes, settings openings and files opened for editing; every other
// tool fails.
class RecordingDesktop final : public desktop::DesktopServices {
 public:
  desktop::ToolText frontmost_app() override { return Failure{"not here"}; }
  desktop::ToolText read_clipboard() override { return Failure{"not here"}; }
  Status write_clipboard(const std::string& text) override;
  desktop::Paste send_paste(const std::string&) override { return {}; }
  void notify(const std::string&, const std::string&, std::function<void(const std::string&)>) override {}
  Result<bool> accessibility_trusted() override { return true; }
  Status open_accessibility_settings() override;
  Status edit_file(const std::filesystem::path& path) override;
  Status play_audio(const std::filesystem::path&) override { return Failure{"not here"}; }
  bool can_play_audio() override { return false; }

  std::vector<std::string> clipboard_writes() const;
  // Later clipboard writes fail with `why` (still recorded).
  void refuse_clipboard(std::string why);
  int settings_opened() const;
  std::vector<std::filesystem::path> edited_files() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::string> writes_;
  std::string refuse_;
  int opened_ = 0;
  std::vector<std::filesystem::path> edited_;
};

class UiTest : public ::testing::Test {
 protected:
  UiTest();
  ~UiTest() override;

  int argc = 1;
  char name[9] = "ui_tests";
  char* argv[2] = {name, nullptr};
  QApplication application{argc, argv};
  std::shared_ptr<MemoryKeyStore> keys = std::make_shared<MemoryKeyStore>();
  std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
};

// The child of `root` of type T named `name` (any name when empty): how tests reach a
// window's private controls. Throws when there is none, so a renamed control fails loudly.
template <class T>
T* child(const QObject* root, const QString& name = {}) {
  T* found = root->findChild<T*>(name);
  if (!found) throw std::logic_error("no child named " + name.toStdString());
  return found;
}

// The window of the application a dictation pastes into: a line edit in a window of its
// own titled "Dictation target", shown, active and focused.
struct PasteTarget {
  PasteTarget();
  // True once the window is active and the line edit has the focus (within `seconds`).
  bool focused(double seconds = 10);
  QWidget window;
  QLineEdit* edit = nullptr;
};

// Runs the Qt event loop until `done` holds; false after `seconds`.
bool pump_until(const std::function<bool()>& done, double seconds = 120);

// What a widget's area of its window shows now, rendered off screen.
QImage render(QWidget* widget);
// The colour of one pixel as "#RRGGBB".
std::string pixel(const QImage& image, int x, int y);
// How many pixels are exactly `colour` ("#RRGGBB").
int count_pixels(const QImage& image, const std::string& colour);

}  // namespace quillory::testing
