#include "ui/app.h"

#include "core/app_info.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/single_instance.h"
#include "platform/platform.h"

#include <QApplication>
#include <cstdio>

namespace quillory::ui {

QuilloryApp::QuilloryApp(QWidget* parent) : QWidget(parent) {
  try {
    paths::ensure_dirs();
  } catch (const std::exception&) {
    // Every later write reports its own failure; the window still opens.
  }
  settings_ = config::load_config();

  setWindowTitle(APP_NAME);
  resize(680, 580);
  setMinimumSize(560, 500);
}

int main(int argc, char** argv) {
  if (!single_instance::acquire()) {
    log("[Main] another instance holds the lock; exiting");
    std::fputs("Quillory is already running.\n", stdout);
    std::fflush(stdout);
    return 0;
  }
  platform::install_services();

  QApplication application(argc, argv);
  QApplication::setApplicationName(APP_NAME);
  QApplication::setApplicationVersion(VERSION);

  QuilloryApp window;
  window.show();
  return QApplication::exec();
}

}  // namespace quillory::ui
