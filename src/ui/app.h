#pragma once
// The main window and the application's start.

#include "core/config.h"

#include <QWidget>

namespace quillory::ui {

class QuilloryApp : public QWidget {
  Q_OBJECT

 public:
  // Creates the support directories and loads the settings; shows nothing yet.
  explicit QuilloryApp(QWidget* parent = nullptr);

  const config::Settings& settings() const { return settings_; }

 private:
  config::Settings settings_;
};

// Takes the single-instance lock, then shows the main window and runs the event loop.
// Returns the process's exit status (0 also when another copy holds the lock).
int main(int argc, char** argv);

}  // namespace quillory::ui
