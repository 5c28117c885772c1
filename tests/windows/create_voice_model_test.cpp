#include "core/windows/create_voice_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/frame/paths.h"
#include "core/frame/workers.h"
#include "core/history/history.h"
#include "support/fake_streams.h"
#include "support/manual_scheduler.h"
#include "support/test_support.h"

namespace quillory::windows {
namespace {

using Tone = CreateVoiceModel::Tone;
using create_voice::append_take;
using testing::DeadStream;
using testing::QuietStream;

// Gives exactly n distinct words with no white space at either end, so a trimmed text can be
// compared with it directly. Every seventh gap is a newline: words(8) is "word0 … word6", a
// newline, then "word7". The last word is word(n-1), which tests look for to see that no sample
// text was cut off.
std::string words(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out.push_back(i % 7 ? ' ' : '\n');
    out.append("word").append(std::to_string(i));
  }
  return out;
}

// The window as the model draws it.
struct FakeView final : CreateVoiceModel::View {
  // Text and tone compare as one value, so the right words in the wrong colour still fail.
  struct Status {
    std::string text;
    Tone tone = Tone::Muted;
    bool operator==(const Status&) const = default;
  };
  void set_status(const std::string& text, Tone tone) override { status = {text, tone}; }
  void set_record_look(bool on) override { recording_look = on; }
  void show_bars() override { bars = "shown"; }
  void set_bars_processing(bool on) override { processing = on; }
  void hide_bars() override { bars = "hidden"; }
  std::string samples() const override { return samples_box; }
  void set_samples(const std::string& text) override { samples_box = text; }
  void set_generating(bool on) override { generating = on; }
  std::string output() const override { return output_box; }
  // Showing a skill is also what enables Copy; until then `copy_enabled` stays false.
  void show_skill(const std::string& skill) override {
    output_box = skill;
    copy_enabled = true;
  }

  Status status;
  bool recording_look = false;
  // Starts as "none" rather than "hidden", so a test can tell bars that were never shown from bars
  // that were shown and put away.
  std::string bars = "none";
  bool processing = false;
  std::string samples_box;
  bool generating = false;
  // Starts with the placeholder so that a skill arriving too late would be noticed as a change.
  std::string output_box = create_voice::OUTPUT_PLACEHOLDER;
  bool copy_enabled = false;
};

// One transcription request with both of its callbacks, kept so that the test decides when it ends
// and whether it succeeds.
struct Take {
  std::filesystem::path wav;
  CreateVoiceModel::TextDone done;
  CreateVoiceModel::ErrorFn error;
};

// `model` is declared after `ui` and `view`, so it is destroyed before the two objects it was
// given.
class CreateVoice : public ::testing::Test {
 protected:
  // Replaces any model opened before, while `view`, `takes` and `builds` carry over; a test that
  // opens twice sees what the first model left behind.
  void open(audio::StreamFactory stream = [] { return std::make_unique<QuietStream>(); }) {
    CreateVoiceModel::Ports ports;
    ports.transcribe = [this](const std::filesystem::path& wav, const config::Settings&,
                              CreateVoiceModel::TextDone done, CreateVoiceModel::ErrorFn error) {
      // Nothing is answered here, which keeps the model busy until the test calls one of the
      // stored callbacks.
      takes.push_back({wav, std::move(done), std::move(error)});
    };
    ports.build_skill = [this](const std::string& samples, const config::Settings&) {
      ++builds;
      const std::lock_guard lock(mutex);
      built_from = samples;
      return std::pair<std::string, std::string>{"---\nname: my-voice\n---\nSkill body\n", "ollama"};
    };
    ports.make_stream = std::move(stream);
    ports.clipboard = [this](const std::string& text) {
      const std::lock_guard lock(mutex);
      copied.push_back(text);
    };
    config::Settings settings = config::DEFAULT_CONFIG;
    settings["cleaner_backend"] = "off";
    model = std::make_unique<CreateVoiceModel>(view, settings, std::move(ports), ui.poster());
  }

  // One take; `audio` false stops before any block arrived.
  void record(bool audio = true) {
    // The same call starts and ends a take. The ASSERT below leaves only this helper, not the
    // calling test, when recording did not start.
    model->toggle_record();
    ASSERT_TRUE(model->recording());
    if (audio) {
      const std::vector<float> block(1600, 0.2f);
      // The block goes straight to the recorder, in place of one delivered by the stream.
      model->recorder().on_block(block.data(), block.size());
    }
    model->toggle_record();
  }

  // What a transcription worker would hand back, run on the UI thread.
  void finish_take(const std::string& transcript) {
    ASSERT_FALSE(takes.empty());
    takes.back().done(transcript);
    // Posts are run after the callback, so whatever the model queued for the UI thread is drawn by
    // the time this returns.
    ui.run_posted();
  }

  // Runs the UI thread's posts until the status starts with `prefix`.
  bool wait_for_status(const std::string& prefix) {
    return testing::wait_until([&] {
      // The posts must run inside the polled condition: the status is changed by them, so waiting
      // without running them would never end in success.
      ui.run_posted();
      return view.status.text.starts_with(prefix);
    });
  }

  testing::ManualScheduler ui;
  FakeView view;
  std::unique_ptr<CreateVoiceModel> model;
  std::vector<Take> takes;
  // Atomic because a test polls it without the mutex while a worker may be counting up.
  std::atomic<int> builds{0};
  // Held by the ports while they write `built_from` and `copied` on a worker.
  std::mutex mutex;
  std::string built_from;
  std::vector<std::string> copied;
};

TEST(CreateVoiceText, TakesJoinWithOneBlankLine) {
  EXPECT_EQ(append_take("", "  First take.\n"), "First take.");
  // A box holding only white space counts as empty, so no blank line is added, yet what was in it
  // is kept as it stood. Only the new take is trimmed.
  EXPECT_EQ(append_take(" \n\t", "First take."), " \n\tFirst take.");
  EXPECT_EQ(append_take("First take.", " Second take. "), "First take.\n\nSecond take.");
  // A non-breaking space is white space too, though it is two bytes in UTF-8. Nothing is left to
  // add, which is told apart from an empty result by nullopt.
  EXPECT_EQ(append_take("First take.", " \n\u00a0"), std::nullopt);
  EXPECT_EQ(create_voice::skill_label("template"), "ready — Claude completes the analysis when you paste it");
  EXPECT_EQ(create_voice::skill_label("ollama"), "ready (analyzed by ollama)");
}

TEST_F(CreateVoice, TakesFillTheSamplesBoxSeparatedByOneBlankLine) {
  open();
  model->toggle_record();
  EXPECT_EQ(view.status, (FakeView::Status{"Talking…", Tone::Record}));
  EXPECT_TRUE(view.recording_look);
  EXPECT_EQ(view.bars, "shown");
  const std::vector<float> block(1600, 0.2f);
  model->recorder().on_block(block.data(), block.size());
  model->toggle_record();

  ASSERT_EQ(takes.size(), 1u);
  // The port receives only a path, so the recording must already be on disk when the request is
  // made.
  EXPECT_TRUE(std::filesystem::exists(takes[0].wav));
  EXPECT_EQ(view.status, (FakeView::Status{"Transcribing…", Tone::Muted}));
  EXPECT_TRUE(model->busy());
  EXPECT_TRUE(view.processing);
  EXPECT_FALSE(view.recording_look);

  finish_take("  I ship small things.\n");
  EXPECT_FALSE(model->busy());
  EXPECT_FALSE(view.processing);
  EXPECT_EQ(view.bars, "hidden");
  EXPECT_EQ(view.samples_box, "I ship small things.");
  EXPECT_EQ(view.status, (FakeView::Status{"Take added — record another or generate", Tone::Success}));

  // The writer's edits between takes are kept.
  view.samples_box += " Edited.";
  record();
  // The join uses the box's present text, edit included, not the text the model last put there.
  finish_take(" Then I ask why. ");
  EXPECT_EQ(view.samples_box, "I ship small things. Edited.\n\nThen I ask why.");

  // A transcript of white space only leaves the box as it was.
  record();
  finish_take(" \n\t ");
  EXPECT_EQ(view.samples_box, "I ship small things. Edited.\n\nThen I ask why.");
  EXPECT_EQ(view.status, (FakeView::Status{"Heard nothing", Tone::Muted}));
}

TEST_F(CreateVoice, TakesThatGiveNoTextSaySo) {
  open();
  // Without a block there is nothing to transcribe, so the take ends at the second toggle and no
  // request is made.
  record(/*audio=*/false);
  EXPECT_TRUE(takes.empty());
  EXPECT_EQ(view.status, (FakeView::Status{"Heard nothing", Tone::Muted}));
  EXPECT_EQ(view.bars, "hidden");
  EXPECT_FALSE(model->busy());

  view.samples_box = "Kept.";
  record();
  takes.back().error("Model not loaded yet");
  ui.run_posted();
  EXPECT_EQ(view.status, (FakeView::Status{"Transcription failed: Model not loaded yet", Tone::Error}));
  EXPECT_EQ(view.samples_box, "Kept.");
  EXPECT_FALSE(model->busy());
}

// A take whose file cannot be written (no room in the temporary directory) is not a take
// without audio: its samples are kept where the history imports them.
TEST_F(CreateVoice, ATakeThatCannotBeWrittenIsKept) {
  // A plain file stands where a directory is expected, so creating anything beneath it fails.
  const std::filesystem::path blocked = testing::test_dir() / "not-a-dir";
  testing::write_file(blocked, "x");
  // Read before the variable changes, since temp_directory_path() itself consults TMPDIR.
  const std::string temp = std::filesystem::temp_directory_path().string();
  setenv("TMPDIR", blocked.c_str(), 1);
  open();
  record();
  // Put back before the checks, so that an ASSERT that ends the test early does not leave later
  // tests with the blocked path.
  setenv("TMPDIR", temp.c_str(), 1);
  EXPECT_TRUE(takes.empty());
  EXPECT_EQ(view.status.tone, Tone::Error);
  EXPECT_TRUE(view.status.text.starts_with("Could not save the take — ")) << view.status.text;
  // The system's reason stands between the two parts of the message, so beginning and end are
  // checked separately.
  EXPECT_NE(view.status.text.find(" — audio kept in " + paths::RECOVERED_DIR().string()), std::string::npos)
      << view.status.text;
  const Result<int> imported = history::import_recovered();
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(*imported, 1);
  EXPECT_EQ(view.bars, "hidden");
  EXPECT_FALSE(model->busy());
}

TEST_F(CreateVoice, AMicrophoneThatWillNotOpenChangesNothingElse) {
  open([] { return std::make_unique<DeadStream>(); });
  model->toggle_record();
  EXPECT_EQ(view.status, (FakeView::Status{"Microphone unavailable", Tone::Error}));
  EXPECT_FALSE(view.recording_look);
  // Still "none": the bars were neither shown nor hidden, so the failure came before any recording
  // look was drawn.
  EXPECT_EQ(view.bars, "none");
  EXPECT_FALSE(model->recording());
}

TEST_F(CreateVoice, GenerateNeedsFortyWordsThenSavesAndShowsTheSkill) {
  open();
  view.samples_box = words(39);
  model->generate();
  EXPECT_EQ(view.status, (FakeView::Status{"Talk a bit more first — 40+ words minimum", Tone::Warn}));
  EXPECT_FALSE(model->busy());
  EXPECT_FALSE(view.generating);

  // Exactly at the limit: 39 words were refused above, 40 pass. The white space around them must
  // neither count nor reach the builder.
  view.samples_box = "\n " + words(40) + " \n";
  model->generate();
  EXPECT_EQ(view.status, (FakeView::Status{"Running ZaZED × VeRO analysis…", Tone::Muted}));
  EXPECT_TRUE(view.generating);
  EXPECT_TRUE(model->busy());
  ASSERT_TRUE(wait_for_status("Skill "));
  EXPECT_EQ(view.status, (FakeView::Status{"Skill ready (analyzed by ollama)", Tone::Success}));
  EXPECT_EQ(built_from, words(40));  // trimmed
  EXPECT_EQ(view.output_box, "---\nname: my-voice\n---\nSkill body\n");
  EXPECT_FALSE(view.generating);
  EXPECT_TRUE(view.copy_enabled);
  EXPECT_FALSE(model->busy());
  EXPECT_EQ(testing::read_file(paths::SUPPORT_DIR() / "my-voice-skill.md"),
            "---\nname: my-voice\n---\nSkill body\n");
}

TEST_F(CreateVoice, WhileATakeIsTranscribedGenerateOnlyWarnsAndRecordWaits) {
  open();
  record();
  ASSERT_TRUE(model->busy());

  view.samples_box = words(40);
  model->generate();
  // With enough words generate() does nothing while busy, not even to the status.
  EXPECT_EQ(view.status.text, "Transcribing…");
  model->toggle_record();
  EXPECT_FALSE(model->recording());

  view.samples_box = words(39);
  model->generate();
  // The word count is checked before the busy state, so the warning replaces "Transcribing…" even
  // though a take is still out.
  EXPECT_EQ(view.status.text, "Talk a bit more first — 40+ words minimum");
  ui.run_posted();
  EXPECT_EQ(builds, 0);
  EXPECT_EQ(takes.size(), 1u);
}

TEST_F(CreateVoice, WithoutAWritingModelTheTemplateIsSavedAndNamed) {
  CreateVoiceModel::Ports ports;  // the real skill builder
  ports.transcribe = [](const std::filesystem::path&, const config::Settings&, CreateVoiceModel::TextDone,
                        CreateVoiceModel::ErrorFn) {};
  config::Settings settings = config::DEFAULT_CONFIG;
  settings["cleaner_backend"] = "off";
  model = std::make_unique<CreateVoiceModel>(view, settings, std::move(ports), ui.poster());
  view.samples_box = words(45);
  model->generate();
  ASSERT_TRUE(wait_for_status("Skill "));
  EXPECT_EQ(view.status.text, "Skill ready — Claude completes the analysis when you paste it");
  const std::string saved = testing::read_file(paths::SUPPORT_DIR() / "my-voice-skill.md");
  EXPECT_EQ(view.output_box, saved);
  // word44 is the last of the 45 words, so the template carries the samples to their end.
  EXPECT_NE(saved.find("word44"), std::string::npos);
}

TEST_F(CreateVoice, ABuilderThatThrowsStillGivesTheTemplate) {
  // skill_for() turns an exception from the builder into the template, with "template" as the
  // source, so the caller still has a skill to show.
  const auto [skill, source] = create_voice::skill_for(
      words(40), config::DEFAULT_CONFIG,
      [](const std::string&, const config::Settings&) -> std::pair<std::string, std::string> {
        throw std::runtime_error("cleaner_backend must be a string");
      });
  EXPECT_EQ(source, "template");
  EXPECT_NE(skill.find("word39"), std::string::npos);
}

TEST_F(CreateVoice, ClosingWhileRecordingDropsTheTake) {
  open();
  model->toggle_record();
  const std::vector<float> block(1600, 0.2f);
  model->recorder().on_block(block.data(), block.size());
  // A block has been recorded, so a second toggle here would have asked for a transcription;
  // close() discards it instead.
  model->close();
  EXPECT_FALSE(model->recording());
  EXPECT_TRUE(takes.empty());
}

// The window went while a transcription and a skill were still out: their answers find
// nothing and touch nothing.
TEST_F(CreateVoice, AnswersAfterTheWindowWentAreDropped) {
  open();
  record();
  ASSERT_EQ(takes.size(), 1u);
  model.reset();
  // The stored callbacks outlive the model, so they must notice that it is gone before using it.
  takes[0].done("late words");
  takes[0].error("late failure");
  ui.run_posted();
  EXPECT_EQ(view.samples_box, "");
  EXPECT_EQ(view.status.text, "Transcribing…");

  open();
  view.samples_box = words(40);
  model->generate();
  model.reset();
  // `builds` goes up when the builder starts, so the test also waits for the workers to finish;
  // only then would a late answer be queued for run_posted().
  ASSERT_TRUE(testing::wait_until([&] { return builds == 1 && workers::running() == 0; }));
  ui.run_posted();
  EXPECT_EQ(view.output_box, create_voice::OUTPUT_PLACEHOLDER);
}

TEST_F(CreateVoice, CopyTakesTheEditedOutputAndIgnoresAnEmptyOne) {
  open();
  view.output_box = " \n ";
  model->copy();
  EXPECT_EQ(view.status.text, "");

  view.output_box = "\n---\nname: edited\n---\n\n";
  model->copy();
  // The status is set at once, without waiting for the worker that does the copying.
  EXPECT_EQ(view.status, (FakeView::Status{"Copied — paste it into Claude", Tone::Success}));
  ASSERT_TRUE(testing::wait_until([&] {
    const std::lock_guard lock(mutex);
    return !copied.empty();
  }));  // on a worker
  const std::lock_guard lock(mutex);
  // The text is copied without the blank lines around it, while those inside would stay.
  EXPECT_EQ(copied, std::vector<std::string>{"---\nname: edited\n---"});
}

}  // namespace
}  // namespace quillory::windows
