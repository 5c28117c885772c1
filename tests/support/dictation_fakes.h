#pragma once
// The dictation controller's parts as fakes: each records what the controller asked of it.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/dictation/dictation.h"
#include "core/dictation/live_preview.h"

namespace quillory::testing::fakes {

using namespace quillory::dictation;
namespace fs = std::filesystem;

struct FakeRecorder : Recorder {
  bool opens = true;
  bool on = false;
  double seconds = 0;
  bool has_audio = true;
  int starts = 0;
  // False: the first audio waits for `deliver_first_audio`, as from a sound server just started.
  bool audio_at_start = true;
  std::function<void()> first_audio;
  Status start(std::function<void()> on_first_audio) override {
    if (!opens) return Failure{"Device unavailable"};
    ++starts;
    on = true;
    if (microphone != "ready") microphone = "open";
    first_audio = std::move(on_first_audio);
    if (audio_at_start) deliver_first_audio();
    return {};
  }
  void deliver_first_audio() {
    if (first_audio) std::exchange(first_audio, nullptr)();
  }
  std::string stop_error;  // not empty: the take's file cannot be written
  bool room = true;        // a disk has room for a failed take's samples
  int held = 0;            // failed takes held in memory
  fs::path wav = "/tmp/take.wav";
  int wavs_written = 0;  // files a stop wrote
  // A stop or discard leaves the microphone open (lingering) until `release`, as the real one.
  StoppedTake stop() override {
    on = false;
    if (!has_audio) return {};
    if (!stop_error.empty()) return {StoppedTake::Kind::Failed, {}, stop_error};
    ++wavs_written;
    return {StoppedTake::Kind::Written, wav, {}};
  }
  void discard() override { on = false; }
  std::optional<fs::path> keep_failed_take() override {
    if (room) return fs::path("/support/recovered/take-2.wav");
    ++held;
    return std::nullopt;
  }
  bool write_held() override {
    if (room) held = 0;
    return held == 0;
  }
  double duration() const override { return seconds; }
  bool recording() const override { return on; }
  // The microphone: "ready", "open" (lingering after a take) or "closed".
  std::string microphone = "closed";
  bool keep_ready(bool ready) override {
    if (!opens && ready) return false;
    microphone = ready ? "ready" : on ? "open" : "closed";
    return true;
  }
  void release() override {
    if (microphone == "open" && !on) microphone = "closed";
  }
  std::vector<double> hushes;  // the seconds each hush kept silent, at `seconds` into the take
  void hush(double s) override { hushes.push_back(s); }
};

struct FakeStore : Store {
  bool broken = false;
  std::optional<std::string> last;  // the newest finished dictation's text
  std::optional<std::string> last_text() override { return last; }
  std::vector<std::string> calls;
  std::int64_t save_recording(const fs::path& wav, const std::optional<std::string>& app, double) override {
    if (broken) throw std::runtime_error("database is locked");
    calls.push_back("recording " + wav.string() + " " + app.value_or("-"));
    return 7;
  }
  void save_raw(std::int64_t id, const std::string& raw) override {
    calls.push_back("raw " + std::to_string(id) + " " + raw);
  }
  void save_cleaned(std::int64_t id, const std::string& text, const std::string& mode,
                    const std::string& intensity, const std::string& outcome) override {
    calls.push_back("cleaned " + std::to_string(id) + " " + text + " " + mode + "/" + intensity + " " +
                    outcome);
  }
  void prune(int keep) override { calls.push_back("prune " + std::to_string(keep)); }
  Result<fs::path> keep_recording(const fs::path& wav) override {
    calls.push_back("kept " + wav.string());
    return fs::path("/support/recovered/take-1.wav");
  }
};

struct FakeSpeech : Speech {
  TextDone on_raw;
  ErrorFn on_error;
  NoSpeechFn on_no_speech;
  std::optional<std::string> prompt;
  fs::path wav;
  int calls = 0;
  void transcribe_async(const fs::path& w, const config::Settings&, TextDone raw, ErrorFn error,
                        std::optional<std::string> p, NoSpeechFn nothing) override {
    ++calls;
    wav = w;
    on_raw = std::move(raw);
    on_error = std::move(error);
    prompt = std::move(p);
    on_no_speech = std::move(nothing);
  }
};

struct FakeText : Text {
  std::string result = "Hello there, writer.";
  bool throws = false;
  std::function<void()> while_cleaning;
  std::string process(const std::string&, const config::Settings&) override {
    if (while_cleaning) while_cleaning();
    if (throws) throw std::runtime_error("boom");
    return result;
  }
  std::string bias_prompt() override { return "Quillory"; }
};

struct FakeDesktop : Desktop {
  std::string insert_result = "inserted";
  bool throw_after_insert = false;
  std::vector<std::string> events;
  std::optional<std::string> frontmost_app() override { return "Notes"; }
  std::string insert_at_cursor(const std::string& text) override {
    events.push_back("insert " + text);
    return insert_result;
  }
  void set_clipboard(const std::string& text) override { events.push_back("clipboard " + text); }
  void notify(const std::string& title, const std::string& message) override {
    events.push_back("notify " + title + ": " + message);
  }
  void capture_toast(long long words, double duration) override {
    events.push_back("toast " + std::to_string(words) + " " + std::to_string(duration).substr(0, 3));
  }
  void cue(cues::Cue c) override { events.push_back("cue " + std::to_string(static_cast<int>(c))); }
};

struct FakeHotkey : Hotkey {
  bool trusted = true;
  bool starts = true;
  bool running = false;
  std::string mode, combination;
  Callback activate, release;
  bool start(const std::string& c, const std::string& m, Callback a, Callback r) override {
    combination = c;
    mode = m;
    activate = std::move(a);
    release = std::move(r);
    running = starts;
    return starts;
  }
  void stop() override { running = false; }
  bool accessibility_trusted() override { return trusted; }
  std::function<void(const std::string&)> notice;
  void on_notice(std::function<void(const std::string&)> n) override { notice = std::move(n); }
};

// A view that draws nothing; tests and benchmarks override what they watch.
struct QuietView : View {
  void set_status(const std::string&, Tone) override {}
  void show_outcome(const std::string&, Tone) override {}
  void show_idle() override {}
  void set_record_look(bool) override {}
  void set_record_enabled(bool) override {}
  void set_copy_enabled(bool) override {}
  void set_text(const std::string&) override {}
  void show_bars() override {}
  void set_bars_processing(bool) override {}
  void hide_bars(std::function<void()> gone) override { gone(); }
  void offer_accessibility_help() override {}
};

// The live preview's speech: `frames` of silence heard so far; each pass runs on the
// preview's worker and waits there until the test answers it or the pass is aborted.
struct FakePreview : PreviewSpeech {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> answers;
    std::vector<std::size_t> heard;  // samples each pass was given, in order
    int aborted = 0;
  };
  std::size_t frames = 3 * 16000;
  std::optional<MachineLoad> machine = MachineLoad{0.0, 2};
  bool model = true;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  std::vector<float> audio(std::size_t from) override {
    return std::vector<float>(frames > from ? frames - from : 0);
  }
  std::shared_ptr<PreviewPasses> passes(const config::Settings&) override {
    if (!model) return nullptr;
    return std::make_shared<Passes>(gate);
  }
  std::optional<MachineLoad> machine_load() override { return machine; }

  // Test side: the oldest waiting pass returns `text`.
  void answer(const std::string& text) {
    const std::lock_guard lock(gate->mutex);
    gate->answers.push_back(text);
    gate->changed.notify_all();
  }
  // Waits up to 10 s for `done` to hold (under the gate's lock).
  bool wait(const std::function<bool(const Gate&)>& done) {
    std::unique_lock lock(gate->mutex);
    return gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return done(*gate); });
  }
  std::size_t started() {
    const std::lock_guard lock(gate->mutex);
    return gate->heard.size();
  }

  struct Passes : PreviewPasses {
    explicit Passes(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
    std::shared_ptr<Gate> gate;
    std::optional<std::string> run(const std::vector<float>& samples,
                                   const std::atomic<bool>& abort) override {
      std::unique_lock lock(gate->mutex);
      gate->heard.push_back(samples.size());
      gate->changed.notify_all();
      // The abort flag is not a condition the gate is told about: look at it often.
      while (gate->answers.empty() && !abort.load())
        gate->changed.wait_for(lock, std::chrono::milliseconds(2));
      if (abort.load()) {
        ++gate->aborted;
        gate->changed.notify_all();
        return std::nullopt;
      }
      std::string text = std::move(gate->answers.front());
      gate->answers.pop_front();
      return text;
    }
  };
};

inline Parts parts_of(const std::shared_ptr<FakeRecorder>& r, const std::shared_ptr<FakeStore>& st,
                      const std::shared_ptr<FakeSpeech>& sp, const std::shared_ptr<FakeText>& t,
                      const std::shared_ptr<FakeDesktop>& d, const std::shared_ptr<FakeHotkey>& h) {
  return Parts{r, st, sp, t, d, h, nullptr, nullptr, nullptr, nullptr};
}

}  // namespace quillory::testing::fakes
