#include <QAccessible>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "support/dictation_fakes.h"
#include "support/manual_scheduler.h"
#include "support/test_support.h"
#include "ui/controls.h"
#include "ui/main_window.h"
#include "ui/theme.h"
#include "ui/voice_bars.h"
#include "ui_support.h"

namespace quillory::ui {
namespace {

using namespace quillory::testing::fakes;

// The window renders what the controller decides: the record button's looks, the bars
// placed and removed, the text shown only once the bars have gone.
class DictationWindow : public testing::UiTest {
 protected:
  std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
  std::shared_ptr<FakeSpeech> speech = std::make_shared<FakeSpeech>();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<testing::ManualScheduler> scheduler = std::make_shared<testing::ManualScheduler>();

  std::unique_ptr<QuilloryApp> window() {
    QuilloryApp::Options options;
    options.scheduler = scheduler;
    options.parts = parts_of(recorder, std::make_shared<FakeStore>(), speech, std::make_shared<FakeText>(),
                             desktop, std::make_shared<FakeHotkey>());
    auto w = std::make_unique<QuilloryApp>(std::move(options));
    EXPECT_TRUE(testing::wait_until([&] {
      QCoreApplication::processEvents();
      return w->status_text() != "Warming up…";  // no model here: the load fails
    }));
    w->on_model_loaded(true, std::nullopt);  // as after a model load
    return w;
  }
};

TEST_F(DictationWindow, RecordButtonDictationRendersEachStep) {
  auto w = window();
  w->controls().text_box->setPlainText("earlier text");
  w->controls().record_btn->click();
  EXPECT_EQ(w->controls().record_btn->text(), "■");
  scheduler->run_posted();  // the microphone's first audio
  EXPECT_EQ(w->status_text(), "Listening · 00:00");
  EXPECT_TRUE(w->controls().text_box->toPlainText().isEmpty());
  EXPECT_FALSE(w->controls().copy_btn->isEnabled());
  EXPECT_FALSE(w->controls().voice_bars->isHidden());
  for (int i = 0; i < 15; ++i) w->controls().voice_bars->frame();  // faded in

  recorder->seconds = 1.2;
  w->controls().record_btn->click();
  EXPECT_EQ(w->controls().record_btn->text(), "●");
  EXPECT_FALSE(w->controls().record_btn->isEnabled());
  EXPECT_EQ(w->status_text(), "Transcribing…");
  EXPECT_TRUE(w->controls().voice_bars->motion().processing());

  speech->on_raw("hello there writer");
  scheduler->run_posted();
  EXPECT_EQ(w->status_text(), "Done · 3 words (also on clipboard)");
  EXPECT_TRUE(w->controls().record_btn->isEnabled());
  EXPECT_TRUE(w->controls().text_box->toPlainText().isEmpty());  // the bars are still fading out
  EXPECT_FALSE(w->controls().voice_bars->isHidden());
  for (int i = 0; i < 20; ++i) w->controls().voice_bars->frame();
  EXPECT_TRUE(w->controls().voice_bars->isHidden());
  EXPECT_EQ(w->controls().text_box->toPlainText(), "Hello there, writer.");
  EXPECT_TRUE(w->controls().copy_btn->isEnabled());
  EXPECT_EQ(desktop->events.back(), "clipboard Hello there, writer.");
}

// What assistive technology reads of a widget now: the name and description its
// accessible interface reports (Qt sends NameChanged and DescriptionChanged when they change).
std::pair<QString, QString> read_out(QWidget* widget) {
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
  return {iface->text(QAccessible::Name), iface->text(QAccessible::Description)};
}

TEST_F(DictationWindow, AScreenReaderFollowsTheTakeThroughNamesAndDescriptions) {
  auto w = window();
  QWidget* status = w->controls().status_label;
  QPushButton* record = w->controls().record_btn;
  // Each status text as it is shown, with what a screen reader reads of the line then.
  std::vector<std::pair<QString, std::pair<QString, QString>>> heard;
  QObject::connect(w.get(), &QuilloryApp::statusChanged, w.get(), [&](const QString& text) {
    heard.push_back({text, read_out(status)});
  });
  record->click();
  scheduler->run_posted();  // the microphone's first audio
  EXPECT_EQ(read_out(record).first, "Stop recording");
  EXPECT_EQ(record->toolTip(), "Stop recording");
  recorder->seconds = 1.2;
  record->click();
  EXPECT_EQ(read_out(record).first, "Record");
  speech->on_raw("hello there writer");
  scheduler->run_posted();

  const std::map<QString, QString> described = {{"Listening · 00:00", "Status: recording"},
                                                {"Transcribing…", "Status"},
                                                {"Done · 3 words (also on clipboard)", "Status: done"}};
  for (const auto& [text, description] : described) {
    const auto it = std::find_if(heard.begin(), heard.end(), [&](const auto& h) { return h.first == text; });
    ASSERT_NE(it, heard.end()) << text.toStdString();
    EXPECT_EQ(it->second.first, text) << "the name is the whole text shown";
    EXPECT_EQ(it->second.second, description) << text.toStdString();
  }
  EXPECT_EQ(read_out(status).first, w->status_text());
}

// While listening the box shows the preview, stable words in INK and tentative ones in
// MUTED, the bars still over it; the release empties it, and the final text arrives in the
// box's own colour (no colour of the preview left on the cursor).
TEST_F(DictationWindow, ThePreviewShowsInTheBoxUntilTheRelease) {
  auto preview = std::make_shared<FakePreview>();
  QuilloryApp::Options options;
  options.scheduler = scheduler;
  options.parts = parts_of(recorder, std::make_shared<FakeStore>(), speech, std::make_shared<FakeText>(),
                           desktop, std::make_shared<FakeHotkey>());
  options.parts->preview = preview;
  QuilloryApp w(std::move(options));
  w.on_model_loaded(true, std::nullopt);
  w.live_settings()["live_preview"] = "window";
  const auto colour_at = [&](int position) {
    QTextCursor cursor(w.controls().text_box->document());
    cursor.setPosition(position + 1);
    return cursor.charFormat().foreground().color().name(QColor::HexRgb).toUpper().toStdString();
  };

  w.controls().record_btn->click();
  scheduler->run_posted();
  scheduler->advance(1000);
  preview->answer("send the");
  ASSERT_TRUE(testing::wait_until([&] {
    scheduler->run_posted();
    return !w.controls().text_box->toPlainText().isEmpty();
  }));
  scheduler->advance(1000);
  preview->answer("send the draft");
  ASSERT_TRUE(testing::wait_until([&] {
    scheduler->run_posted();
    return w.controls().text_box->toPlainText() == "send the draft";
  }));
  EXPECT_EQ(colour_at(0), theme::INK.light);
  EXPECT_EQ(colour_at(9), theme::MUTED.light);
  EXPECT_FALSE(w.controls().voice_bars->isHidden());

  recorder->seconds = 2;
  w.controls().record_btn->click();
  EXPECT_TRUE(w.controls().text_box->toPlainText().isEmpty());
  speech->on_raw("hello there writer");
  scheduler->run_posted();
  for (int i = 0; i < 20; ++i) w.controls().voice_bars->frame();
  EXPECT_EQ(w.controls().text_box->toPlainText(), "Hello there, writer.");
  EXPECT_FALSE(
      QTextCursor(w.controls().text_box->document()).charFormat().hasProperty(QTextFormat::ForegroundBrush));
}

TEST_F(DictationWindow, AShortTapRemovesTheBarsAndStoresNothing) {
  auto w = window();
  w->controls().record_btn->click();
  recorder->seconds = 0.2;
  w->controls().record_btn->click();
  for (int i = 0; i < 20; ++i) w->controls().voice_bars->frame();
  EXPECT_TRUE(w->controls().voice_bars->isHidden());
  EXPECT_EQ(w->status_text(), QString::fromStdString(w->idle_status()));
  EXPECT_TRUE(w->controls().record_btn->isEnabled());
  EXPECT_EQ(speech->calls, 0);
}

}  // namespace
}  // namespace quillory::ui
