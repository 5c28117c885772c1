#include "ui/create_voice.h"

#include "core/frame/paths.h"
#include "support/test_support.h"
#include "ui/voice_bars.h"
#include "ui_support.h"

#include <QLabel>
#include <QLayout>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>

#include <atomic>
#include <future>

namespace quillory::ui {
namespace {

using namespace theme;
using create_voice::append_take;

// A microphone that hears what the test feeds the recorder with `on_block`.
struct QuietStream final : audio::InputStream {
  void open(int, BlockCallback) override {}
  void start() override {}
  void stop() override {}
  void close() override {}
};

struct DeadStream final : audio::InputStream {
  void open(int, BlockCallback) override { throw audio::StreamError("no input device"); }
  void start() override {}
  void stop() override {}
  void close() override {}
};

std::string words(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out.push_back(i % 7 ? ' ' : '\n');
    out.append("word").append(std::to_string(i));
  }
  return out;
}

TEST(CreateVoiceText, TakesJoinWithOneBlankLine) {
  EXPECT_EQ(append_take("", "  First take.\n"), "First take.");
  EXPECT_EQ(append_take(" \n\t", "First take."), " \n\tFirst take.");
  EXPECT_EQ(append_take("First take.", " Second take. "), "First take.\n\nSecond take.");
  EXPECT_EQ(append_take("First take.", " \n\u00a0"), std::nullopt);
  EXPECT_EQ(create_voice::skill_label("template"), "ready — Claude completes the analysis when you paste it");
  EXPECT_EQ(create_voice::skill_label("ollama"), "ready (analyzed by ollama)");
}

class CreateVoice : public testing::UiTest {
 protected:
  struct Take {
    std::filesystem::path wav;
    transcribe::Transcriber::TextDone done;
    transcribe::Transcriber::ErrorFn error;
  };

  CreateVoiceWindow* open(audio::StreamFactory stream = [] { return std::make_unique<QuietStream>(); }) {
    CreateVoiceWindow::Ports ports;
    ports.transcribe = [this](const std::filesystem::path& wav, const config::Settings&,
                              transcribe::Transcriber::TextDone done, transcribe::Transcriber::ErrorFn error) {
      takes.push_back({wav, std::move(done), std::move(error)});
    };
    ports.build_skill = [this](const std::string& samples, const config::Settings&) {
      ++builds;
      built_from = samples;
      return std::pair<std::string, std::string>{"---\nname: my-voice\n---\nSkill body\n", "ollama"};
    };
    ports.make_stream = std::move(stream);
    config::Settings settings = config::DEFAULT_CONFIG;
    settings["cleaner_backend"] = "off";
    window = new CreateVoiceWindow(nullptr, settings, std::move(ports));
    return window;
  }

  // One take; `audio` false stops before any block arrived.
  void record(bool audio = true) {
    window->_toggle_record();
    ASSERT_TRUE(window->recorder.recording());
    if (audio) {
      const std::vector<float> block(1600, 0.2f);
      window->recorder.on_block(block.data(), block.size());
    }
    window->_toggle_record();
  }

  // Runs what a transcription worker would post back.
  void finish_take(const std::string& transcript) {
    ASSERT_FALSE(takes.empty());
    takes.back().done(transcript);
    QCoreApplication::processEvents();
  }

  bool wait_for_status(const QString& prefix) {
    return testing::wait_until([&] {
      QCoreApplication::processEvents();
      return window->status_text().startsWith(prefix);
    });
  }

  ~CreateVoice() override { delete window.data(); }

  QPointer<CreateVoiceWindow> window;
  std::vector<Take> takes;
  std::atomic<int> builds{0};
  std::string built_from;
};

TEST_F(CreateVoice, OpensInItsFirstState) {
  open();
  EXPECT_EQ(window->windowTitle(), "Create My Voice");
  // 620×680 as far as the screen allows (the offscreen one is 800×600).
  EXPECT_EQ(window->size(), QSize(620, 680).boundedTo(window->screen()->availableGeometry().size() - QSize(16, 48)));
  EXPECT_EQ(window->intro_label->text().toStdString(), create_voice::INTRO);
  EXPECT_EQ(window->output_box->toPlainText(),
            "Your Claude skill will appear here. Paste it into Claude with: \"Create a skill from this.\"");
  EXPECT_EQ(window->status_text(), "");
  EXPECT_TRUE(window->samples_box->toPlainText().isEmpty());
  EXPECT_FALSE(window->copy_btn->isEnabled());
  EXPECT_TRUE(window->generate_btn->isEnabled());
  EXPECT_EQ(window->record_btn->text(), "●");
}

TEST_F(CreateVoice, TheRecordButtonStaysPutWhateverTheStatusSays) {
  open();
  window->show();
  QCoreApplication::processEvents();
  const auto place = [&] {
    QCoreApplication::processEvents();
    return window->record_btn->mapTo(window.data(), QPoint(0, 0));
  };
  const QPoint start = place();
  for (const QString& status : {QString("Talking…"), QString("Take added — record another or generate"),
                                QString("Microphone unavailable"),
                                QString("Talk a bit more first — 40+ words minimum, and then some more words to wrap")}) {
    window->set_status(status, MUTED);
    EXPECT_EQ(place(), start) << status.toStdString();
  }
}

TEST_F(CreateVoice, TakesFillTheSamplesBoxSeparatedByOneBlankLine) {
  open();
  window->_toggle_record();
  EXPECT_EQ(window->status_text(), "Talking…");
  EXPECT_EQ(window->status_colour(), RECORD);
  EXPECT_EQ(window->record_btn->text(), "■");
  EXPECT_EQ(colour_of(window->record_btn, "fill"), RECORD);
  const std::vector<float> block(1600, 0.2f);
  window->recorder.on_block(block.data(), block.size());
  window->_toggle_record();

  ASSERT_EQ(takes.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(takes[0].wav));
  EXPECT_EQ(window->status_text(), "Transcribing…");
  EXPECT_TRUE(window->busy());
  EXPECT_EQ(window->record_btn->text(), "●");
  EXPECT_EQ(colour_of(window->record_btn, "fill"), SURFACE_HI);

  finish_take("  I ship small things.\n");
  EXPECT_FALSE(window->busy());
  EXPECT_EQ(window->samples_box->toPlainText(), "I ship small things.");
  EXPECT_EQ(window->status_text(), "Take added — record another or generate");
  EXPECT_EQ(window->status_colour(), SUCCESS);

  record();
  finish_take(" Then I ask why. ");
  EXPECT_EQ(window->samples_box->toPlainText(), "I ship small things.\n\nThen I ask why.");

  // A transcript of white space only leaves the box as it was.
  record();
  finish_take(" \n\t ");
  EXPECT_EQ(window->samples_box->toPlainText(), "I ship small things.\n\nThen I ask why.");
  EXPECT_EQ(window->status_text(), "Heard nothing");
  EXPECT_EQ(window->status_colour(), MUTED);
}

TEST_F(CreateVoice, TakesThatGiveNoTextSaySo) {
  open();
  record(/*audio=*/false);
  EXPECT_TRUE(takes.empty());
  EXPECT_EQ(window->status_text(), "Heard nothing");
  EXPECT_FALSE(window->busy());

  window->samples_box->setPlainText("Kept.");
  record();
  takes.back().error("Model not loaded yet");
  QCoreApplication::processEvents();
  EXPECT_EQ(window->status_text(), "Transcription failed: Model not loaded yet");
  EXPECT_EQ(window->status_colour(), ERROR);
  EXPECT_EQ(window->samples_box->toPlainText(), "Kept.");
  EXPECT_FALSE(window->busy());

  window->set_status("Transcription failed: " + QString(400, 'x'), ERROR);
  window->layout()->activate();
  EXPECT_LE(window->minimumSizeHint().width(), 620) << "a long error widens the window";
}

TEST_F(CreateVoice, AMicrophoneThatWillNotOpenChangesNothingElse) {
  open([] { return std::make_unique<DeadStream>(); });
  window->_toggle_record();
  EXPECT_EQ(window->status_text(), "Microphone unavailable");
  EXPECT_EQ(window->status_colour(), ERROR);
  EXPECT_EQ(window->record_btn->text(), "●");
  EXPECT_FALSE(window->recorder.recording());
}

TEST_F(CreateVoice, GenerateNeedsFortyWords) {
  open();
  window->samples_box->setPlainText(QString::fromStdString(words(39)));
  window->_generate();
  EXPECT_EQ(window->status_text(), "Talk a bit more first — 40+ words minimum");
  EXPECT_EQ(window->status_colour(), WARN);
  EXPECT_FALSE(window->busy());

  window->samples_box->setPlainText(QString::fromStdString("\n " + words(40) + " \n"));
  window->_generate();
  EXPECT_EQ(window->status_text(), "Running ZaZED × VeRO analysis…");
  EXPECT_EQ(window->generate_btn->text(), "Analyzing…");
  EXPECT_FALSE(window->generate_btn->isEnabled());
  ASSERT_TRUE(wait_for_status("Skill "));
  EXPECT_EQ(window->status_text(), "Skill ready (analyzed by ollama)");
  EXPECT_EQ(window->status_colour(), SUCCESS);
  EXPECT_EQ(built_from, words(40));  // trimmed
  EXPECT_EQ(window->output_box->toPlainText(), "---\nname: my-voice\n---\nSkill body\n");
  EXPECT_EQ(window->generate_btn->text(), "Generate Voice Skill");
  EXPECT_TRUE(window->generate_btn->isEnabled());
  EXPECT_TRUE(window->copy_btn->isEnabled());
  EXPECT_FALSE(window->busy());
  EXPECT_EQ(testing::read_file(paths::SUPPORT_DIR() / "my-voice-skill.md"), "---\nname: my-voice\n---\nSkill body\n");
}

TEST_F(CreateVoice, GenerateWhileATakeIsTranscribedOnlyWarns) {
  open();
  record();
  ASSERT_TRUE(window->busy());

  window->samples_box->setPlainText(QString::fromStdString(words(40)));
  window->_generate();
  EXPECT_EQ(window->status_text(), "Transcribing…");
  window->_toggle_record();  // the record button waits too
  EXPECT_FALSE(window->recorder.recording());

  window->samples_box->setPlainText(QString::fromStdString(words(39)));
  window->_generate();
  EXPECT_EQ(window->status_text(), "Talk a bit more first — 40+ words minimum");
  QCoreApplication::processEvents();
  EXPECT_EQ(builds, 0);
  EXPECT_EQ(takes.size(), 1u);
}

TEST_F(CreateVoice, WithoutAWritingModelTheTemplateIsSavedAndNamed) {
  CreateVoiceWindow::Ports ports;  // the real skill builder
  config::Settings settings = config::DEFAULT_CONFIG;
  settings["cleaner_backend"] = "off";
  window = new CreateVoiceWindow(nullptr, settings, std::move(ports));
  window->samples_box->setPlainText(QString::fromStdString(words(45)));
  window->_generate();
  ASSERT_TRUE(wait_for_status("Skill "));
  EXPECT_EQ(window->status_text(), "Skill ready — Claude completes the analysis when you paste it");
  const std::string saved = testing::read_file(paths::SUPPORT_DIR() / "my-voice-skill.md");
  EXPECT_EQ(window->output_box->toPlainText().toStdString(), saved);
  EXPECT_NE(saved.find("word44"), std::string::npos);
}

TEST_F(CreateVoice, ABuilderThatThrowsStillGivesTheTemplate) {
  const auto [skill, source] = create_voice::skill_for(
      words(40), config::DEFAULT_CONFIG,
      [](const std::string&, const config::Settings&) -> std::pair<std::string, std::string> {
        throw std::runtime_error("cleaner_backend must be a string");
      });
  EXPECT_EQ(source, "template");
  EXPECT_NE(skill.find("word39"), std::string::npos);
}

TEST_F(CreateVoice, ClosingWhileRecordingStopsTheTakeAndTranscribesNothing) {
  open();
  window->show();
  window->_toggle_record();
  ASSERT_TRUE(window->recorder.recording());
  const std::vector<float> block(1600, 0.2f);
  window->recorder.on_block(block.data(), block.size());
  window->_on_close();
  if (window) {
    EXPECT_FALSE(window->recorder.recording());
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(window.isNull());
  EXPECT_TRUE(takes.empty());
}

TEST_F(CreateVoice, CopyTakesTheEditedOutputAndIgnoresAnEmptyOne) {
  open();
  window->output_box->setPlainText(" \n ");
  window->_copy();
  EXPECT_TRUE(desktop->clipboard_writes().empty());
  EXPECT_EQ(window->status_text(), "");

  window->output_box->setPlainText("\n---\nname: edited\n---\n\n");
  window->_copy();
  EXPECT_TRUE(testing::wait_until([&] { return !desktop->clipboard_writes().empty(); }));  // on a worker
  EXPECT_EQ(desktop->clipboard_writes(), std::vector<std::string>{"---\nname: edited\n---"});
  EXPECT_EQ(window->status_text(), "Copied — paste it into Claude");
  EXPECT_EQ(window->status_colour(), SUCCESS);
}

}  // namespace
}  // namespace quillory::ui
