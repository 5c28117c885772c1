#pragma once
// The Create My Voice window: spoken takes become text in an editable samples box, and
// "Generate Voice Skill" turns the samples into a skill file on a worker thread, saved as
// "my-voice-skill.md" in the support directory and shown for copying. Widget work and the
// busy flag stay on the UI thread; workers reach the window only through its Poster, so
// their updates are dropped once the window is gone.

#include "core/capture/audio.h"
#include "core/frame/config.h"
#include "core/speech/transcribe.h"
#include "ui/post.h"
#include "ui/theme.h"

#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace quillory::ui {

class StatusLine;
class VoiceBars;

namespace create_voice {

inline constexpr const char* INTRO =
    "Talk, don't write. Record yourself for a few minutes — explain an idea you care about the way you'd tell a "
    "friend, tell a story from your work, give your honest take on something in your field. Two or three takes is "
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
using BuildSkill =
    std::function<std::pair<std::string, std::string>(const std::string& samples, const config::Settings& settings)>;
// (skill file, source) for `samples`: `build`'s answer, or the template when it throws (the
// reason goes to the debug log). Any thread; blocks for the writing model.
std::pair<std::string, std::string> skill_for(const std::string& samples, const config::Settings& settings,
                                              const BuildSkill& build);

}  // namespace create_voice

class CreateVoiceWindow : public QWidget {
  Q_OBJECT

 public:
  using Transcribe = std::function<void(const std::filesystem::path& wav, const config::Settings& settings,
                                        transcribe::Transcriber::TextDone on_done,
                                        transcribe::Transcriber::ErrorFn on_error)>;
  // Seams for tests; empty members use the real thing.
  struct Ports {
    Transcribe transcribe;                 // called on the UI thread; the callbacks on any thread
    create_voice::BuildSkill build_skill;  // called on the generation worker
    audio::StreamFactory make_stream;      // the recorder's microphone
  };

  // A top-level window, transient for `parent`, deleted when closed. `transcriber` must
  // outlive the window (the main window owns both).
  CreateVoiceWindow(QWidget* parent, transcribe::Transcriber& transcriber, config::Settings config);
  CreateVoiceWindow(QWidget* parent, config::Settings config, Ports ports);
  ~CreateVoiceWindow() override;

  void _toggle_record();
  void _start_take();
  void _stop_take();
  void _generate();
  void _copy();
  // Stops a running take (its file is not used), then destroys the window.
  void _on_close();

  void set_status(const QString& text, const ThemeColor& colour);
  QString status_text() const;
  ThemeColor status_colour() const;
  bool busy() const { return busy_; }

  const config::Settings _config;
  audio::AudioRecorder recorder;

  QLabel* intro_label = nullptr;
  VoiceBars* voice_bars = nullptr;
  QPushButton* record_btn = nullptr;
  StatusLine* status_label = nullptr;
  QPlainTextEdit* samples_box = nullptr;
  QPushButton* generate_btn = nullptr;
  QPushButton* copy_btn = nullptr;
  QPlainTextEdit* output_box = nullptr;

 signals:
  // Every status text shown, in order.
  void statusChanged(const QString& text);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void build_ui();
  void take_done(const std::string& transcript);
  void take_failed(const std::string& error);
  void end_take_processing();
  void skill_done(const std::string& skill, const std::string& source);

  Ports ports_;
  bool busy_ = false;
  bool closing_ = false;
  Poster post_{this};
};

}  // namespace quillory::ui
