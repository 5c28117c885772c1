#include "ui/theme.h"

#include <QAbstractScrollArea>
#include <QAccessibleWidget>
#include <QButtonGroup>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <algorithm>

#include "ui/appearance.h"

namespace quillory::ui::theme {

const ThemeColor BG{"#EDE8DE", "#20262E"};
const ThemeColor SURFACE{"#F6F2E9", "#2E3742"};
const ThemeColor SURFACE_HI{"#FDFBF6", "#3A4552"};
const ThemeColor HOVER{"#E7E0D0", "#46525F"};
const ThemeColor INK{"#33475C", "#E9E6DC"};
// Every text colour reads at 4.5:1 or more on BG and SURFACE in its mode (WCAG AA).
const ThemeColor MUTED{"#5E6874", "#97A2AF"};
const ThemeColor RECORD{"#B04438", "#D88D85"};
const ThemeColor SUCCESS{"#2E7350", "#48B47E"};
const ThemeColor WARN{"#95591D", "#DB8F46"};
const ThemeColor ERROR{"#B04438", "#D88D85"};
const ThemeColor PRIMARY_HOVER{"#22303F", "#D8D3C4"};
const ThemeColor STOP_GLYPH{"#FDFBF6", "#20262E"};

namespace {

constexpr const char* STYLE_NAME = "quillory_theme_style";

// A widget's sheet and colours, kept as its child so that it lives exactly as long as the
// widget, following the appearance while it does.
class Styled : public QObject {
 public:
  Styled(QWidget* widget, QString sheet, Colours colours)
      : QObject(widget), widget_(widget), sheet_(std::move(sheet)), colours_(std::move(colours)) {
    setObjectName(STYLE_NAME);
    connect(&Appearance::instance(), &Appearance::changed, this, [this] { apply(); });
    apply();
  }

  void set(QString sheet, Colours colours) {
    sheet_ = std::move(sheet);
    colours_ = std::move(colours);
    apply();
  }
  void merge(const Colours& colours) {
    for (const auto& [role, colour] : colours) colours_.insert_or_assign(role, colour);
    apply();
  }
  const Colours& colours() const { return colours_; }

 private:
  void apply() {
    const bool dark = Appearance::instance().dark();
    QString resolved = sheet_;
    for (const auto& [role, colour] : colours_) {
      resolved.replace("{" + QString::fromStdString(role) + "}",
                       QString::fromStdString(colour.resolve(dark)));
    }
    widget_->setStyleSheet(resolved);
  }

  QWidget* widget_;
  QString sheet_;
  Colours colours_;
};

Styled* styled(const QWidget* widget) {
  return widget ? widget->findChild<Styled*>(STYLE_NAME, Qt::FindDirectChildrenOnly) : nullptr;
}

void connect_command(QPushButton* button, Command command) {
  if (command)
    QObject::connect(button, &QPushButton::clicked, button, [command = std::move(command)] { command(); });
}

// Keyboard focus: a ring in the text's colour along the control's own outline, instead of
// the style's square focus box.
constexpr const char* FOCUS_RING = "QPushButton:focus { border: 2px solid {text}; }";

// A filled button's outline ring would lie on the window in a colour close to the window's
// own (cream on cream, slate on slate): its focus ring is drawn inside the fill instead, in
// the text's colour, clear of the edge.
class FilledButton : public QPushButton {
 public:
  using QPushButton::QPushButton;

 protected:
  void paintEvent(QPaintEvent* event) override {
    QPushButton::paintEvent(event);
    if (!hasFocus()) return;
    const auto text = colour_of(this, "text");
    if (!text) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(QString::fromStdString(text->resolve(Appearance::instance().dark()))), 1.5));
    p.setBrush(Qt::NoBrush);
    constexpr qreal INSET = 3.5;
    const QRectF ring = QRectF(rect()).adjusted(INSET, INSET, -INSET, -INSET);
    const qreal radius = std::min(18.0, height() / 2.0) - INSET;
    p.drawRoundedRect(ring, radius, radius);
  }
};

// A key press handled before the widget sees it.
class KeyAction : public QObject {
 public:
  KeyAction(QObject* parent, std::function<bool(const QKeyEvent&)> matches, Command action)
      : QObject(parent), matches_(std::move(matches)), action_(std::move(action)) {}

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::KeyPress || !matches_(static_cast<const QKeyEvent&>(*event))) return false;
    action_();
    return true;
  }

 private:
  std::function<bool(const QKeyEvent&)> matches_;
  Command action_;
};

// What assistive technology is told a widget is, where Qt's guess is wrong: a picker is a
// group named by its accessible name (its segments, checkable and auto-exclusive, read as
// its radio buttons); our top-level windows are windows (Qt takes a plain QWidget for a
// filler) or, with the Qt::Dialog flag, dialogs.
QAccessibleInterface* accessible_role(const QString& class_name, QObject* object) {
  if (!object || !object->isWidgetType() || class_name != object->metaObject()->className()) return nullptr;
  auto* widget = static_cast<QWidget*>(object);
  if (class_name == PillSegment::staticMetaObject.className())
    return new QAccessibleWidget(widget, QAccessible::Grouping);
  if (widget->isWindow() && class_name.startsWith("quillory::ui::"))
    return new QAccessibleWidget(
        widget, widget->windowType() == Qt::Dialog ? QAccessible::Dialog : QAccessible::Window);
  return nullptr;
}

QPushButton* text_button(QWidget* parent, const QString& text, Command command, QSize size, Colours colours,
                         bool filled) {
  QPushButton* button = filled ? new FilledButton(text, parent) : new QPushButton(text, parent);
  // A radius above half the height would not draw as a pill.
  const int radius = size.isEmpty() ? 18 : std::min(18, size.height() / 2);
  // A fixed size leaves the text all the room there is; a free one grows around it.
  const int padding = size.isEmpty() ? 14 : 4;
  if (!size.isEmpty()) button->setFixedSize(size);
  themed(button,
         QString(
             "QPushButton { background: {fill}; color: {text}; border: 1px solid {edge}; border-radius: %1px;"
             " padding: 4px %2px; outline: none; }"
             "QPushButton:hover:enabled { background: {hover}; }"
             "QPushButton:disabled { color: {disabled_text}; }")
                 .arg(radius)
                 .arg(padding) +
             (filled ? "" : FOCUS_RING),
         std::move(colours));
  presses_on_return(button);
  connect_command(button, std::move(command));
  return button;
}

}  // namespace

void install_accessible_roles() {
  static const bool installed = (QAccessible::installFactory(accessible_role), true);
  (void)installed;
}

void on_key(QWidget* widget, std::function<bool(const QKeyEvent&)> matches, Command action) {
  widget->installEventFilter(new KeyAction(widget, std::move(matches), std::move(action)));
}

// Outside a QDialog Qt leaves Return and Enter unused on a button.
void presses_on_return(QAbstractButton* button) {
  on_key(
      button,
      [](const QKeyEvent& key) {
        return (key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter) &&
               (key.modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
      },
      [button] { button->click(); });
}

void themed(QWidget* widget, const QString& sheet, Colours colours) {
  if (auto* existing = styled(widget)) {
    existing->set(sheet, std::move(colours));
    return;
  }
  new Styled(widget, sheet, std::move(colours));
}

void recolour(QWidget* widget, const Colours& colours) {
  if (auto* existing = styled(widget)) existing->merge(colours);
}

std::optional<ThemeColor> colour_of(const QWidget* widget, const std::string& role) {
  const auto* existing = styled(widget);
  if (!existing) return std::nullopt;
  const auto it = existing->colours().find(role);
  return it == existing->colours().end() ? std::nullopt : std::optional<ThemeColor>(it->second);
}

QPushButton* icon_button(QWidget* parent, const QString& text, Command command, int size, int font_size,
                         const ThemeColor& fg, const ThemeColor& text_color) {
  auto* button = new QPushButton(text, parent);
  button->setFixedSize(size, size);
  themed(button,
         QString("QPushButton { background: {fill}; color: {text}; border: none; border-radius: %1px;"
                 " font-size: %2px; padding: 0px; outline: none; }"
                 "QPushButton:hover:enabled { background: {hover}; }"
                 "QPushButton:disabled { color: {disabled_text}; }")
                 .arg(icon_radius(size))
                 .arg(font_size) +
             FOCUS_RING,
         {{"fill", fg}, {"hover", HOVER}, {"text", text_color}, {"disabled_text", MUTED}});
  presses_on_return(button);
  connect_command(button, std::move(command));
  return button;
}

void secondary_window(QWidget* window, const QString& name, const QString& title, QSize size) {
  install_accessible_roles();
  window->setObjectName(name);
  window->setAttribute(Qt::WA_StyledBackground);
  window->setAttribute(Qt::WA_DeleteOnClose);
  themed(window, "QWidget#" + name + " { background: {bg}; }", {{"bg", BG}});
  window->setWindowTitle(title);
  fit_to_screen(window, size);
}

void themed_scroll_bars(QAbstractScrollArea* area, const ThemeColor& track) {
  // The style's own bars keep the light palette whatever the mode: draw them from tokens.
  const QString sheet =
      "QScrollBar { background: {track}; border: none; margin: 0px; }"
      "QScrollBar:vertical { width: 10px; } QScrollBar:horizontal { height: 10px; }"
      "QScrollBar::handle { background: {handle}; border-radius: 4px; margin: 1px; }"
      "QScrollBar::handle:vertical { min-height: 24px; } QScrollBar::handle:horizontal { min-width: 24px; }"
      "QScrollBar::handle:hover { background: {hover}; }"
      "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none; background: none; "
      "}"
      "QScrollBar::add-page, QScrollBar::sub-page { background: none; }";
  for (QScrollBar* bar : {area->verticalScrollBar(), area->horizontalScrollBar()})
    themed(bar, sheet, {{"track", track}, {"handle", MUTED}, {"hover", INK}});
}

void fit_to_screen(QWidget* window, QSize size) {
  const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
  if (!screen) {
    window->resize(size);
    return;
  }
  // Room for the window manager's frame and title bar.
  const QSize room = screen->availableGeometry().size() - QSize(16, 48);
  window->setMinimumSize(window->minimumSize().boundedTo(room));
  window->resize(size.boundedTo(room));
}

QPushButton* primary_button(QWidget* parent, const QString& text, Command command, QSize size) {
  // Text in the SURFACE pair: cream on slate by day, slate on cream at night.
  return text_button(
      parent, text, std::move(command), size,
      {{"fill", INK}, {"hover", PRIMARY_HOVER}, {"text", SURFACE}, {"disabled_text", MUTED}, {"edge", INK}},
      true);
}

QPushButton* quiet_button(QWidget* parent, const QString& text, Command command, QSize size) {
  // Outlined, so that it reads as a button on a card of its own colour.
  return text_button(
      parent, text, std::move(command), size,
      {{"fill", SURFACE}, {"hover", HOVER}, {"text", INK}, {"disabled_text", MUTED}, {"edge", MUTED}}, false);
}

PillSegment::PillSegment(QWidget* parent, const QStringList& values,
                         std::function<void(const QString&)> command)
    : QFrame(parent), group_(new QButtonGroup(this)), values_(values) {
  setObjectName("pill_segment");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(4, 4, 4, 4);  // the track shows as a 4 px border around the segments
  row->setSpacing(0);
  group_->setExclusive(true);
  install_accessible_roles();
  for (int i = 0; i < values.size(); ++i) {
    auto* segment = new QPushButton(values[i], this);
    segment->setCheckable(true);
    // Auto-exclusive as well: a radio button to assistive technology, and the arrow keys
    // move the choice along the segments, whatever their focus policy.
    segment->setAutoExclusive(true);
    presses_on_return(segment);
    segment->setMinimumHeight(28);
    segment->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    group_->addButton(segment, i);
    row->addWidget(segment);
  }
  themed(
      this,
      "QFrame#pill_segment { background: {track}; border: none; border-radius: 18px; }"
      "QPushButton { background: {segment}; color: {text}; border: none; border-radius: 14px;"
      " padding: 4px 10px; outline: none; }"
      "QPushButton:hover:!checked { background: {hover}; }"
      "QPushButton:checked { background: {selected}; }"
      "QPushButton:focus { border: 2px solid {text}; }",
      {{"track", SURFACE}, {"segment", SURFACE}, {"hover", HOVER}, {"selected", SURFACE_HI}, {"text", INK}});
  // idClicked comes from the writer's clicks only, never from `set`.
  connect(group_, &QButtonGroup::idClicked, this, [this, command = std::move(command)](int id) {
    if (command) command(values_[id]);
  });
  connect(group_, &QButtonGroup::idToggled, this, [this] { update_tab_stop(); });
  update_tab_stop();
}

// One Tab stop per picker, as for a group of radio buttons: the selected segment (the first
// when none is); the arrow keys move from there. A choice made while the picker has the
// focus takes the focus with it.
void PillSegment::update_tab_stop() {
  const int stop = std::max(0, group_->checkedId());
  bool focused = false;
  for (int i = 0; i < count(); ++i) {
    focused |= segment(i)->hasFocus();
    segment(i)->setFocusPolicy(i == stop ? Qt::StrongFocus : Qt::ClickFocus);
  }
  if (focused && count() > 0 && !segment(stop)->hasFocus()) segment(stop)->setFocus(Qt::OtherFocusReason);
}

void PillSegment::set(const QString& value) {
  const int index = values_.indexOf(value);
  if (index >= 0) {
    group_->button(index)->setChecked(true);
    return;
  }
  // An exclusive group keeps one button checked; lift that to clear it.
  group_->setExclusive(false);
  for (auto* button : group_->buttons()) button->setChecked(false);
  group_->setExclusive(true);
}

QString PillSegment::get() const {
  const int id = group_->checkedId();
  return id >= 0 ? values_[id] : QString();
}

QPushButton* PillSegment::segment(int index) const {
  return static_cast<QPushButton*>(group_->button(index));
}

int PillSegment::count() const { return static_cast<int>(values_.size()); }

PillSegment* pill_segment(QWidget* parent, const QStringList& values,
                          std::function<void(const QString&)> command) {
  return new PillSegment(parent, values, std::move(command));
}

}  // namespace quillory::ui::theme
