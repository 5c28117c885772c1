#pragma once
// Create My Voice without widgets: spoken takes become text in the samples box, and
// "Generate Voice Skill" turns the samples into a skill file on a worker, saved as
// "my-voice-skill.md" in the support directory and shown for copying. The window draws what
// this decides (View) and wires its buttons here.
//
// Threads: every member function runs on the UI thread. Transcriptions, the skill request and
// the clipboard tool run elsewhere and come back only through the poster and a weak handle
// on the model, so a late answer finds nothing once the window is gone.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/capture/audio.h"
#include "core/frame/config.h"
#include "core/frame/scheduler.h"

namespace quillory::windows {

namespace create_voice {

inline constexpr const char* INTRO =
    "Talk, don't write. Record yourself for a few minutes — explain an idea you care about the way you'd "
    "tell a "
    "friend, tell a story from your work, give your honest take on something in your field. Two or three "
    "takes is "
    "plenty. Then generate: your voice comes back as a Claude skill, ready to copy and paste.";
inline constexpr const char* OUTPUT_PLACEHOLDER =
    "Your Claude skill will appear here. Paste it into Claude with: \"Create a skill from this.\"";
inline constexpr const char* SKILL_FILE_NAME = "my-voice-skill.md";
inline constexpr int MIN_WORDS = 40;

// The samples box's text after a take: `samples` unchanged when the trimmed transcript is
// empty (none), else the trimmed transcript appended, after "\n\n" when `samples` holds
// anything but white space.
std::optional<std::string> append_take(const std::string& samples, std::string_view transcript);
// "ready — Claude completes…" for "template", "ready (analyzed by {source})" otherwise.
std::string skill_label(std::string_view source);
using BuildSkill = std::function<std::pair<std::string, std::string>(const std::string& samples,
                                                                     const config::Settings& settings)>;
// (skill file, source) for `samples`: `build`'s answer, or the template when it throws (the
// reason goes to the debug log). Any thread; blocks for the writing model.
std::pair<std::string, std::string> skill_for(const std::string& samples, const config::Settings& settings,
                                              const BuildSkill& build);

}  // namespace create_voice

class CreateVoiceModel {
 public:
  using Tone = quillory::Tone;

  // What the window shows, and the two boxes the writer may edit.
  class View {
   public:
    virtual ~View() = default;
    virtual void set_status(const std::string& text, Tone tone) = 0;
    virtual void set_record_look(bool recording) = 0;
    virtual void show_bars() = 0;  // fading in
    virtual void set_bars_processing(bool on) = 0;
    virtual void hide_bars() = 0;  // fading out
    virtual std::string samples() const = 0;
    // The samples box's new text, the cursor at its end.
    virtual void set_samples(const std::string& text) = 0;
    // Generate off and "Analyzing…" while a skill is made.
    virtual void set_generating(bool on) = 0;
    virtual std::string output() const = 0;
    // The skill in the output box, Copy on.
    virtual void show_skill(const std::string& skill) = 0;
  };

  using TextDone = std::function<void(const std::string& text)>;
  using ErrorFn = std::function<void(const std::string& message)>;
  using Transcribe = std::function<void(const std::filesystem::path& wav, const config::Settings& settings,
                                        TextDone on_done, ErrorFn on_error)>;
  // Empty members use the real thing.
  struct Ports {
    Transcribe transcribe;                                   // UI thread; the callbacks on any thread
    create_voice::BuildSkill build_skill;                    // on the generation worker
    audio::StreamFactory make_stream;                        // the recorder's microphone
    std::function<void(const std::string& text)> clipboard;  // on a worker
  };

  // `post` runs work on the UI thread from any thread (dropped once the window is gone).
  CreateVoiceModel(View& view, config::Settings settings, Ports ports, Scheduler::Post post);
  // A take still running is dropped; answers still out find nothing.
  ~CreateVoiceModel();
  CreateVoiceModel(const CreateVoiceModel&) = delete;
  CreateVoiceModel& operator=(const CreateVoiceModel&) = delete;

  // The record button: starts a take, or stops it and transcribes it; nothing while busy.
  void toggle_record();
  // "Generate Voice Skill": at least MIN_WORDS words in the samples box, then one skill at a time.
  void generate();
  // "Copy Skill": the trimmed output, when there is any, to the clipboard on a worker.
  void copy();
  // The window closes: a running take is dropped without being written.
  void close();

  // A take is transcribed or a skill made.
  bool busy() const { return busy_; }
  bool recording() const { return recorder_.recording(); }
  // The microphone's loudness for the bars; any thread.
  double level() const { return static_cast<double>(recorder_.current_level()); }
  // The recorder, for tests that feed it blocks.
  audio::AudioRecorder& recorder() { return recorder_; }

 private:
  using ToModel = PostBack<CreateVoiceModel>::ToOwner;
  void start_take();
  void stop_take();
  void end_take_processing();
  void take_done(const std::string& transcript);
  void take_failed(const std::string& error);
  void skill_done(const std::string& skill, const std::string& source);

  View& view_;
  const config::Settings settings_;
  Ports ports_;
  audio::AudioRecorder recorder_;
  PostBack<CreateVoiceModel> back_;
  bool busy_ = false;
};

}  // namespace quillory::windows
