/*
 * Carries a spoken take from the recorder through transcription into the samples box, and the
 * samples from there through the writing model into a skill file. The view holds both texts, so
 * each step reads them afresh from it. Transcription and generation share busy_: it is set before
 * the work goes out and cleared by take_done, take_failed or skill_done, which are reached only
 * through back_. Failures end as a status line or a log entry, and a skill request that throws
 * still yields the template.
 */
#include "core/windows/create_voice_model.h"

#include <exception>
#include <utility>

#include "core/desktop/insert.h"
#include "core/frame/files.h"
#include "core/frame/log.h"
#include "core/frame/paths.h"
#include "core/frame/workers.h"
#include "core/history/history.h"
#include "core/text/unicode_text.h"
#include "core/voice/voice_skill.h"

namespace quillory::windows {

namespace create_voice {

std::optional<std::string> append_take(const std::string& samples, std::string_view transcript) {
  const std::string take = text::trim_utf8(transcript);
  if (take.empty()) return std::nullopt;
  // Samples "One." and transcript " Two. " give "One.\n\nTwo."; samples of spaces alone get no
  // separator but keep their spaces.
  return samples + (text::is_blank(samples) ? "" : "\n\n") + take;
}

std::string skill_label(std::string_view source) {
  if (source == "template") return "ready — Claude completes the analysis when you paste it";
  return "ready (analyzed by " + std::string(source) + ")";
}

std::pair<std::string, std::string> skill_for(const std::string& samples, const config::Settings& settings,
                                              const BuildSkill& build) {
  // This runs on the worker, so both catches matter: whatever the build function throws, the
  // caller still gets a pair to show and save. The source "template" then selects the matching
  // label in skill_label.
  try {
    return build(samples, settings);
  } catch (const std::exception& e) {
    // A settings value of the wrong type: the writer still gets the template.
    log("[VoiceSkill] skill request not made: " + std::string(e.what()));
  } catch (...) {
    log("[VoiceSkill] skill request not made: unknown failure");
  }
  return {voice_skill::detail::template_skill(samples, voice_skill::analyze_stats(samples)), "template"};
}

}  // namespace create_voice

// ports_ is declared before recorder_, so it is already filled when the recorder takes make_stream
// from it; swapping the two members would break this.
CreateVoiceModel::CreateVoiceModel(View& view, config::Settings settings, Ports ports, Scheduler::Post post)
    : view_(view),
      settings_(std::move(settings)),
      ports_(std::move(ports)),
      recorder_(audio::SAMPLE_RATE, ports_.make_stream),
      back_(this, std::move(post)) {
  // Only an empty port is replaced, so a caller can supply its own function. The default is
  // wrapped in a lambda because build_skill takes a string_view where the port passes a string.
  if (!ports_.build_skill)
    ports_.build_skill = [](const std::string& samples, const config::Settings& s) {
      return voice_skill::build_skill(samples, s);
    };
  if (!ports_.clipboard)
    ports_.clipboard = [](const std::string& text) { (void)insert::set_clipboard(text); };
}

CreateVoiceModel::~CreateVoiceModel() { close(); }

void CreateVoiceModel::toggle_record() {
  if (busy_) return;
  if (recorder_.recording()) {
    stop_take();
  } else {
    start_take();
  }
}

void CreateVoiceModel::start_take() {
  if (!recorder_.start()) {
    view_.set_status("Microphone unavailable", Tone::Error);
    return;
  }
  view_.set_record_look(true);
  view_.set_status("Talking…", Tone::Record);
  view_.show_bars();
}

void CreateVoiceModel::stop_take() {
  // There are three outcomes: an error when the file was not written, a success without a path
  // when nothing was heard, and a path to transcribe. Only the last sets busy_, so after the other
  // two a new take can start at once.
  const Result<std::optional<std::filesystem::path>> wav = recorder_.stop();
  view_.set_record_look(false);
  if (!wav) {
    // The file could not be written: the take's samples go where the history imports them,
    // as a dictation's do, rather than being heard as nothing.
    const Result<std::filesystem::path> kept =
        history::keep_samples(recorder_.take_samples(), recorder_.sample_rate());
    const std::string where = kept ? "audio kept in " + kept->string() : "audio lost: " + kept.error();
    log("[VoiceSkill] take not saved: " + wav.error() + " — " + where);
    view_.hide_bars();
    view_.set_status("Could not save the take — " + wav.error() + " — " + where, Tone::Error);
    return;
  }
  if (!*wav) {
    view_.hide_bars();
    view_.set_status("Heard nothing", Tone::Muted);
    return;
  }
  busy_ = true;
  view_.set_bars_processing(true);
  view_.set_status("Transcribing…", Tone::Muted);
  // Both callbacks may run on any thread, so they hold this poster rather than the model, and copy
  // their text because the reference may not outlive the call.
  const ToModel back = back_.to_owner();
  ports_.transcribe(
      **wav, settings_,
      [back](const std::string& transcript) {
        back([transcript](CreateVoiceModel& m) { m.take_done(transcript); });
      },
      [back](const std::string& error) { back([error](CreateVoiceModel& m) { m.take_failed(error); }); });
}

// Shared by both ways a transcription can end, so that neither leaves busy_ set, which would block
// recording and generating.
void CreateVoiceModel::end_take_processing() {
  busy_ = false;
  view_.set_bars_processing(false);
  view_.hide_bars();
}

void CreateVoiceModel::take_done(const std::string& transcript) {
  end_take_processing();
  // The box is read now, not when the take began, so edits made during transcription are kept.
  const std::optional<std::string> samples = create_voice::append_take(view_.samples(), transcript);
  if (!samples) {
    view_.set_status("Heard nothing", Tone::Muted);
    return;
  }
  view_.set_samples(*samples);
  view_.set_status("Take added — record another or generate", Tone::Success);
}

void CreateVoiceModel::take_failed(const std::string& error) {
  end_take_processing();
  view_.set_status("Transcription failed: " + error, Tone::Error);
}

void CreateVoiceModel::generate() {
  // The trimmed copy is both what is counted and what the worker receives; 39 words give the
  // warning, 40 go on.
  std::string samples = text::trim_utf8(view_.samples());
  // The word test comes first, so the warning shows even while busy.
  if (text::word_count(samples) < create_voice::MIN_WORDS) {
    view_.set_status("Talk a bit more first — 40+ words minimum", Tone::Warn);
    return;
  }
  if (busy_) return;
  busy_ = true;
  view_.set_generating(true);
  view_.set_status("Running ZaZED × VeRO analysis…", Tone::Muted);
  // The worker gets its own samples, settings and build function and never touches the model, so
  // it can finish and save the file even after the window is gone.
  workers::run_then(
      back_.post(),
      [samples = std::move(samples), settings = settings_, build = ports_.build_skill] {
        auto skill = create_voice::skill_for(samples, settings, build);
        try {
          paths::ensure_dirs();
          // This sits inside the try along with creating the directories, so a failure of either
          // is logged and the skill still goes back to the window.
          files::write_file_atomically(paths::SUPPORT_DIR() / create_voice::SKILL_FILE_NAME, skill.first,
                                       files::PRIVATE);
        } catch (const std::exception& e) {
          // The skill is still shown and can be copied.
          log("[VoiceSkill] " + std::string(create_voice::SKILL_FILE_NAME) + " not saved: " + e.what());
        }
        return skill;
      },
      [self = back_.weak()](std::pair<std::string, std::string> skill) {
        // The lock yields nothing once the model is destroyed, and the finished skill is then
        // dropped without touching the view.
        if (const auto alive = self.lock()) (*alive)->skill_done(skill.first, skill.second);
      });
}

void CreateVoiceModel::skill_done(const std::string& skill, const std::string& source) {
  busy_ = false;
  view_.set_generating(false);
  view_.show_skill(skill);
  view_.set_status("Skill " + create_voice::skill_label(source), Tone::Success);
}

// The text is captured by value, so later edits to the output box don't change what is copied.
void CreateVoiceModel::copy() {
  const std::string text = text::trim_utf8(view_.output());
  if (text.empty()) return;
  // The status says copied whatever the clipboard answers (a failure is in the debug log).
  workers::start([copy = ports_.clipboard, text] { copy(text); });
  view_.set_status("Copied — paste it into Claude", Tone::Success);
}

void CreateVoiceModel::close() {
  recorder_.discard();  // the take is dropped, never written
}

}  // namespace quillory::windows
