#pragma once
// The design tokens of every window and the four factories that build its controls in one
// style. Colours are (light, dark) pairs or single colours; a themed widget's style sheet
// names colour roles ("{fill}") that are resolved for the current appearance and resolved
// again whenever it changes (ui/appearance.h), so open windows recolour without rebuilding.
// UI thread only, except the tokens, which are constants.

#include <QFrame>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class QAbstractButton;
class QAbstractScrollArea;
class QKeyEvent;
class QPushButton;
class QButtonGroup;

namespace quillory::ui {

struct ThemeColor {
  std::string light;
  std::string dark;  // empty: a single colour, the same in both modes

  ThemeColor(const char* single) : light(single) {}
  ThemeColor(std::string light_value, std::string dark_value)
      : light(std::move(light_value)), dark(std::move(dark_value)) {}
  bool is_pair() const { return !dark.empty(); }
  const std::string& resolve(bool dark_mode) const { return dark_mode && is_pair() ? dark : light; }
  bool operator==(const ThemeColor&) const = default;
};

namespace theme {

extern const ThemeColor BG, SURFACE, SURFACE_HI, HOVER, INK, MUTED, RECORD, SUCCESS, WARN, ERROR;
// The hover fill of primary buttons.
extern const ThemeColor PRIMARY_HOVER;
// The stop glyph on a record button while recording, in both modes.
extern const ThemeColor STOP_GLYPH;

using Colours = std::map<std::string, ThemeColor>;

// Gives `widget` the style sheet `sheet`, where "{role}" stands for that role's colour in
// the current appearance; the sheet is resolved again on every appearance change.
void themed(QWidget* widget, const QString& sheet, Colours colours);
// Replaces the colours of the named roles of a styled widget and redraws it.
void recolour(QWidget* widget, const Colours& colours);
// The colour a role of a styled widget has now; none for an unknown role or widget.
std::optional<ThemeColor> colour_of(const QWidget* widget, const std::string& role);

// Tells assistive technology what our windows and pickers are (Qt would take a window for a
// filler and a picker for a frame). Call before a window is made; once per process is enough.
void install_accessible_roles();

// Makes `window` a secondary window: named `name`, on BG in every appearance, titled `title`,
// `size` big, deleted when closed.
void secondary_window(QWidget* window, const QString& name, const QString& title, QSize size);

// Scroll bars of `area` drawn in tokens (MUTED handle on `track`), in both modes.
void themed_scroll_bars(QAbstractScrollArea* area, const ThemeColor& track);

// Resizes `window` to `size`, but never beyond its screen's available area (less room for
// the window frame); its minimum size shrinks likewise. Scroll areas take up the rest.
void fit_to_screen(QWidget* window, QSize size);

// `size` / 2 rounded down: a circle.
constexpr int icon_radius(int size) { return size / 2; }

using Command = std::function<void()>;

// Runs `action` for each key press on `widget` that `matches`, which goes no further. On a
// window only the keys its focused control left unused arrive.
void on_key(QWidget* widget, std::function<bool(const QKeyEvent&)> matches, Command action);
// Return and Enter press `button` as Space does (every factory's buttons do).
void presses_on_return(QAbstractButton* button);

// A round button showing a glyph. Roles: "fill", "hover", "text", "disabled_text".
QPushButton* icon_button(QWidget* parent, const QString& text, Command command, int size = 52,
                         int font_size = 18, const ThemeColor& fg = SURFACE,
                         const ThemeColor& text_color = INK);
// Radius-18 text buttons; a non-empty `size` is fixed. Roles: "fill", "hover", "text",
// "edge" (the outline). Keyboard focus draws a ring in the text colour: along the outline
// of a quiet button, inside the fill of a primary one.
QPushButton* primary_button(QWidget* parent, const QString& text, Command command, QSize size = {});
QPushButton* quiet_button(QWidget* parent, const QString& text, Command command, QSize size = {});

// A segmented control: one rounded track holding one checkable segment per value. Only a
// choice by the writer (a click, Space or Return, an arrow key) calls the command; `set`
// selects silently. Assistive technology sees a group (named by the control's accessible
// name) of radio buttons; Tab stops once, on the selected segment.
class PillSegment : public QFrame {
  Q_OBJECT

 public:
  PillSegment(QWidget* parent, const QStringList& values, std::function<void(const QString&)> command);
  // Selects `value`; an unknown value leaves no segment selected.
  void set(const QString& value);
  // The selected value, or "" when none is.
  QString get() const;
  QPushButton* segment(int index) const;
  int count() const;

 private:
  void update_tab_stop();

  QButtonGroup* group_;
  QStringList values_;
};

PillSegment* pill_segment(QWidget* parent, const QStringList& values,
                          std::function<void(const QString&)> command = {});

}  // namespace theme
}  // namespace quillory::ui
