#pragma once
// The secondary windows the application opens from its main window: Settings, History and
// Create My Voice with the real clipboard and audio player.

#include "ui/main_window.h"

namespace quillory::ui {

WindowFactory app_windows();

}  // namespace quillory::ui
