#include "core/dictation/parts.h"

#include "core/capture/audio.h"
#include "core/capture/hotkey.h"
#include "core/desktop/insert.h"
#include "core/desktop/notify.h"
#include "core/history/history.h"
#include "core/speech/transcribe.h"
#include "core/text/pipeline.h"

namespace fs = std::filesystem;

namespace quillory::dictation {

namespace {

class RealRecorder final : public Recorder {
 public:
  explicit RealRecorder(audio::AudioRecorder& recorder) : recorder_(recorder) { recorder_.linger_after_stop(true); }
  Status start(std::function<void()> on_first_audio) override { return recorder_.start(std::move(on_first_audio)); }
  Result<fs::path> stop() override {
    auto take = recorder_.stop();
    if (!take) return Failure{take.error()};
    if (!*take) return Failure{"no audio"};
    return **take;
  }
  double duration() const override { return recorder_.duration(); }
  bool recording() const override { return recorder_.recording(); }
  bool keep_ready(bool on) override { return recorder_.keep_ready(on).ok(); }
  void release() override { recorder_.release(); }

 private:
  audio::AudioRecorder& recorder_;
};

class RealStore final : public Store {
 public:
  std::int64_t save_recording(const fs::path& wav, const std::optional<std::string>& app, double duration_s) override {
    return history::save_recording(wav, app, duration_s);
  }
  void save_raw(std::int64_t id, const std::string& raw) override { history::save_raw(id, raw); }
  void save_cleaned(std::int64_t id, const std::string& text, const std::string& mode, const std::string& intensity,
                    const std::string& outcome) override {
    history::save_cleaned(id, text, mode, intensity, outcome);
  }
  // Recordings kept while the history could not take them join it now that it works.
  void prune(int keep) override {
    (void)history::import_recovered();
    history::prune(keep);
  }
  Result<fs::path> keep_recording(const fs::path& wav) override { return history::keep_recording(wav); }
};

class RealSpeech final : public Speech {
 public:
  explicit RealSpeech(transcribe::Transcriber& transcriber) : transcriber_(transcriber) {}
  void transcribe_async(const fs::path& wav, const config::Settings& settings, TextDone on_raw, ErrorFn on_error,
                        std::optional<std::string> prompt, NoSpeechFn on_no_speech) override {
    transcriber_.transcribe_async(wav, settings, std::move(on_raw), std::move(on_error), std::move(prompt),
                                  std::move(on_no_speech));
  }

 private:
  transcribe::Transcriber& transcriber_;
};

class RealText final : public Text {
 public:
  std::string process(const std::string& raw, const config::Settings& settings) override {
    return pipeline::process_transcript(raw, settings).first;
  }
  std::string bias_prompt() override { return pipeline::whisper_bias_prompt(); }
};

class RealDesktop final : public Desktop {
 public:
  std::optional<std::string> frontmost_app() override { return insert::frontmost_app(); }
  std::string insert_at_cursor(const std::string& text) override { return insert::insert_at_cursor(text).outcome; }
  // The controller does not consult it; a failure is in the debug log.
  void set_clipboard(const std::string& text) override { (void)insert::set_clipboard(text); }
  void notify(const std::string& title, const std::string& message) override { notify::notify(title, message); }
  void capture_toast(long long words, double duration_s) override { notify::capture_toast(words, duration_s); }
  std::string clipboard_notice(long long words) override { return dictation::clipboard_notice(THIS_PLATFORM, words); }
};

class RealHotkey final : public Hotkey {
 public:
  explicit RealHotkey(HotkeyListener& listener) : listener_(listener) {}
  bool start(const std::string& hotkey, const std::string& mode, Callback on_activate,
             Callback on_deactivate) override {
    return listener_.start(hotkey, mode, std::move(on_activate), std::move(on_deactivate));
  }
  void stop() override { listener_.stop(); }
  bool accessibility_trusted() override { return quillory::accessibility_trusted(); }
  void on_notice(std::function<void(const std::string&)> notice) override { listener_.on_notice(std::move(notice)); }

 private:
  HotkeyListener& listener_;
};

}  // namespace

Parts real_parts(audio::AudioRecorder& recorder, transcribe::Transcriber& transcriber, HotkeyListener& listener) {
  return Parts{std::make_shared<RealRecorder>(recorder), std::make_shared<RealStore>(),
               std::make_shared<RealSpeech>(transcriber), std::make_shared<RealText>(),
               std::make_shared<RealDesktop>(), std::make_shared<RealHotkey>(listener)};
}

}  // namespace quillory::dictation
