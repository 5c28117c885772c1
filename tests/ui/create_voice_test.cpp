#include "ui/create_voice.h"

#include <QLabel>
#include <QLayout>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>

#include "core/frame/paths.h"
#include "support/fake_streams.h"
#include "support/test_support.h"
#include "ui/voice_bars.h"
#include "ui_support.h"

// The window's layout and wiring; what it decides is tested on windows::CreateVoiceModel.

namespace quillory::ui {
namespace {

using namespace theme;
using testing::child;
using testing::QuietStream;
using Tone = windows::CreateVoiceModel::Tone;

// Joins n distinct words with single spaces, numbered from zero: words(3) gives "word0 word1
// word2" and words(0) an empty string.
std::string words(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(i ? " word" : "word").append(std::to_string(i));
  return out;
}

class CreateVoice : public testing::UiTest {
 protected:
  CreateVoiceWindow* open() {
    CreateVoiceWindow::Ports ports;
    // Each started transcription adds one callback, so the size of takes also counts the takes
    // sent off.
    ports.transcribe = [this](const std::filesystem::path&, const config::Settings&,
                              windows::CreateVoiceModel::TextDone done,
                              windows::CreateVoiceModel::ErrorFn) { takes.push_back(std::move(done)); };
    ports.build_skill = [](const std::string&, const config::Settings&) {
      return std::pair<std::string, std::string>{"---\nname: my-voice\n---\nSkill body\n", "ollama"};
    };
    ports.make_stream = [] { return std::make_unique<QuietStream>(); };
    config::Settings settings = config::DEFAULT_CONFIG;
    settings["cleaner_backend"] = "off";
    window = new CreateVoiceWindow(nullptr, settings, std::move(ports));
    return window;
  }
  QPushButton* button(const char* name) const { return child<QPushButton>(window.data(), name); }
  QPlainTextEdit* box(const char* name) const { return child<QPlainTextEdit>(window.data(), name); }

  // Events are processed on every poll, because a worker's result can only reach the window while
  // this thread runs its event loop. Matching a prefix leaves the rest of the status text free.
  bool wait_for_status(const QString& prefix) {
    return testing::wait_until([&] {
      QCoreApplication::processEvents();
      return window->status_text().startsWith(prefix);
    });
  }

  // The QPointer turns null once the window has deleted itself, and deleting null does nothing, so
  // a test may close the window and still end here.
  ~CreateVoice() override { delete window.data(); }

  QPointer<CreateVoiceWindow> window;
  std::vector<windows::CreateVoiceModel::TextDone> takes;
};

TEST_F(CreateVoice, OpensInItsFirstState) {
  open();
  EXPECT_EQ(window->windowTitle(), "Create My Voice");
  // 620×680 as far as the screen allows (the offscreen one is 800×600).
  EXPECT_EQ(window->size(),
            QSize(620, 680).boundedTo(window->screen()->availableGeometry().size() - QSize(16, 48)));
  EXPECT_EQ(child<QLabel>(window.data(), "intro")->text().toStdString(), create_voice::INTRO);
  EXPECT_EQ(box("output_box")->toPlainText(),
            "Your Claude skill will appear here. Paste it into Claude with: \"Create a skill from this.\"");
  EXPECT_EQ(window->status_text(), "");
  EXPECT_TRUE(box("samples_box")->toPlainText().isEmpty());
  EXPECT_FALSE(button("copy")->isEnabled());
  EXPECT_TRUE(button("generate")->isEnabled());
  EXPECT_EQ(button("record")->text(), "●");
}

TEST_F(CreateVoice, TheRecordButtonStaysPutWhateverTheStatusSays) {
  open();
  window->show();
  QCoreApplication::processEvents();
  // Going through the View interface changes the status without any recording, as the model would.
  windows::CreateVoiceModel::View& view = *window;
  const auto place = [&] {
    // Pending layout requests have to run first, or the position read would be the one from before
    // the status changed.
    QCoreApplication::processEvents();
    return button("record")->mapTo(window.data(), QPoint(0, 0));
  };
  const QPoint start = place();
  for (const char* status : {"Talking…", "Take added — record another or generate", "Microphone unavailable",
                             "Talk a bit more first — 40+ words minimum, and then some more words to wrap"}) {
    view.set_status(status, Tone::Muted);
    EXPECT_EQ(place(), start) << status;
  }
  // 400 characters without a space give word wrapping no place to break, the hardest case for the
  // window's width.
  view.set_status("Transcription failed: " + std::string(400, 'x'), Tone::Error);
  EXPECT_EQ(window->status_colour(), ERROR);
  window->layout()->activate();
  EXPECT_LE(window->minimumSizeHint().width(), 620) << "a long error widens the window";
}

// Each button reaches the model and the window draws what it decides.
TEST_F(CreateVoice, TheButtonsDriveATakeASkillAndACopy) {
  open();
  QStringList seen;
  QObject::connect(window.data(), &CreateVoiceWindow::statusChanged,
                   [&](const QString& text) { seen << text; });
  button("record")->click();
  EXPECT_EQ(window->status_text(), "Talking…");
  EXPECT_EQ(window->status_colour(), RECORD);
  EXPECT_EQ(button("record")->text(), "■");
  EXPECT_EQ(colour_of(button("record"), "fill"), RECORD);
  // A constant level of 0.2 makes the take neither empty nor silent.
  const std::vector<float> block(1600, 0.2f);
  window->model().recorder().on_block(block.data(), block.size());
  button("record")->click();
  ASSERT_EQ(takes.size(), 1u);
  EXPECT_EQ(window->status_text(), "Transcribing…");
  EXPECT_EQ(button("record")->text(), "●");
  EXPECT_EQ(colour_of(button("record"), "fill"), SURFACE_HI);

  // Text entered while the take is still being transcribed must survive: the take is trimmed and
  // joins after a blank line, with the cursor left at the end.
  box("samples_box")->setPlainText(QString::fromStdString(words(40)));
  takes[0](" I ship small things. ");
  ASSERT_TRUE(wait_for_status("Take added"));
  EXPECT_EQ(box("samples_box")->toPlainText().toStdString(), words(40) + "\n\nI ship small things.");
  EXPECT_EQ(box("samples_box")->textCursor().position(), box("samples_box")->toPlainText().size());
  EXPECT_EQ(window->status_colour(), SUCCESS);

  button("generate")->click();
  EXPECT_EQ(button("generate")->text(), "Analyzing…");
  EXPECT_FALSE(button("generate")->isEnabled());
  ASSERT_TRUE(wait_for_status("Skill "));
  EXPECT_EQ(box("output_box")->toPlainText(), "---\nname: my-voice\n---\nSkill body\n");
  EXPECT_EQ(button("generate")->text(), "Generate Voice Skill");
  EXPECT_TRUE(button("generate")->isEnabled());
  EXPECT_TRUE(button("copy")->isEnabled());

  // Copy takes what the box holds now, edits included, and strips the blank lines around it.
  box("output_box")->setPlainText("\n---\nname: edited\n---\n\n");
  button("copy")->click();
  EXPECT_TRUE(testing::wait_until([&] { return !desktop->clipboard_writes().empty(); }));  // on a worker
  EXPECT_EQ(desktop->clipboard_writes(), std::vector<std::string>{"---\nname: edited\n---"});
  EXPECT_EQ(window->status_text(), "Copied — paste it into Claude");
  // The count covers the whole flow, so a status sent twice or left out shows up here.
  EXPECT_EQ(seen.size(), 6) << seen.join(" | ").toStdString();
}

TEST_F(CreateVoice, ClosingWhileRecordingDeletesTheWindowAndTranscribesNothing) {
  open();
  window->show();
  button("record")->click();
  ASSERT_TRUE(window->model().recording());
  const std::vector<float> block(1600, 0.2f);
  // With audio already recorded, an empty takes afterwards proves that closing dropped the take.
  window->model().recorder().on_block(block.data(), block.size());
  window->close();
  // A plain processEvents() does not carry out deleteLater(), so the deferred deletion is
  // delivered explicitly.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(window.isNull());
  EXPECT_TRUE(takes.empty());
}

}  // namespace
}  // namespace quillory::ui
