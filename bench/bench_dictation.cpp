// bench_dictation: one hold-mode dictation after another through the dictation controller
// and every real part (XInput2 hotkey pressed with XTest, PortAudio through PulseAudio's null
// sink with espeak-ng speech playing into it, the history, the engine with a base-shaped
// generated model, the pipeline without a writing model, insertion with xclip/xdotool).
//
// Prints, for 5 s and 30 s takes: the UI thread's time from the release to "Transcribing…"
// (goal: median ≤ 20 ms) and release → text inserted, step by step. Then the time from the
// hotkey press to the microphone's first audio block, for the first take after a sound server
// starts and for later ones, with how much of each take was held (words spoken before the
// first block are lost), with the microphone opened at the press and kept ready; and the
// voice-activity gate's cost per second of audio.
//
// Then the same 5 s and 30 s takes with the transcription backend set to whisper.cpp's own
// server on this machine (the same model as q8_0, the same thread count): release → text, and
// the server's own time apart from the upload and the client's overhead.
//
// Needs the test harness's display and sound server: `make bench` runs it there.
//   bench_dictation [--short N] [--long N] [--servers N]

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/capture/audio.h"
#include "core/capture/hotkey.h"
#include "core/dictation/dictation.h"
#include "core/dictation/parts.h"
#include "core/frame/config.h"
#include "core/frame/paths.h"
#include "core/speech/audio_file.h"
#include "core/speech/threads.h"
#include "core/speech/transcribe.h"
#include "core/speech/voice_activity.h"
#include "core/speech/whisper_adapter.h"
#include "loop_scheduler.h"
#include "platform/platform.h"
#include "support/dictation_fakes.h"

// Last: Xlib's macros (None, Status, Bool, …) must not reach the headers above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

namespace fs = std::filesystem;
using namespace quillory;
using Clock = std::chrono::steady_clock;
using bench::LoopScheduler;

namespace {

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

// ---- Processes ------------------------------------------------------------------------

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // dup2, not freopen: that would flush the parent's unwritten output a second time.
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

int run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
  const pid_t pid = spawn(argv, env);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void end(pid_t pid) {
  kill(-pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

// ---- The UI thread --------------------------------------------------------------------

// When each step of the take began and ended; any thread.
class Timeline {
 public:
  void mark(const std::string& name) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    marks_.emplace(name, now);  // the first time counts
  }
  void add(const std::string& name, double ms) {
    std::lock_guard lock(mutex_);
    sums_[name] += ms;
  }
  std::optional<Clock::time_point> at(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto it = marks_.find(name);
    if (it == marks_.end()) return std::nullopt;
    return it->second;
  }
  double between(const std::string& a, const std::string& b) const {
    const auto x = at(a), y = at(b);
    return x && y ? ms_between(*x, *y) : -1;
  }
  double sum(const std::string& name) const {
    std::lock_guard lock(mutex_);
    const auto it = sums_.find(name);
    return it == sums_.end() ? 0 : it->second;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    marks_.clear();
    sums_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Clock::time_point> marks_;
  std::map<std::string, double> sums_;
};

Timeline timeline;

template <class F>
auto timed(const std::string& name, F&& f) {
  timeline.mark(name + "_begin");
  struct End {
    std::string name;
    ~End() { timeline.mark(name + "_end"); }
  } end{name};
  return f();
}

// The real parts with a stopwatch on each call.
struct TimedRecorder final : dictation::Recorder {
  std::shared_ptr<Recorder> real;
  Result<void> start(std::function<void()> on_first_audio) override {  // Xlib defines Status
    timeline.mark("record_start");
    return real->start([f = std::move(on_first_audio)] {
      timeline.mark("first_audio");
      f();
    });
  }
  dictation::StoppedTake stop() override {
    return timed("stop", [&] { return real->stop(); });
  }
  void discard() override { real->discard(); }
  std::optional<fs::path> keep_failed_take() override { return real->keep_failed_take(); }
  bool write_held() override { return real->write_held(); }
  double duration() const override { return real->duration(); }
  bool recording() const override { return real->recording(); }
  bool keep_ready(bool on) override { return real->keep_ready(on); }
  void release() override { real->release(); }
};

struct TimedStore final : dictation::Store {
  std::shared_ptr<Store> real;
  std::int64_t save_recording(const fs::path& wav, const std::optional<std::string>& app, double s) override {
    return timed("store", [&] { return real->save_recording(wav, app, s); });
  }
  void save_raw(std::int64_t id, const std::string& raw) override {
    after([&] { real->save_raw(id, raw); });
  }
  void save_cleaned(std::int64_t id, const std::string& t, const std::string& m, const std::string& i,
                    const std::string& o) override {
    after([&] { real->save_cleaned(id, t, m, i, o); });
  }
  void prune(int keep) override {
    after([&] { real->prune(keep); });
  }
  Result<fs::path> keep_recording(const fs::path& wav) override { return real->keep_recording(wav); }

 private:
  // The history writes after the transcript, added up.
  template <class F>
  void after(F&& f) {
    const auto begin = Clock::now();
    f();
    timeline.add("store_after", ms_between(begin, Clock::now()));
  }
};

struct TimedSpeech final : dictation::Speech {
  std::shared_ptr<Speech> real;
  void transcribe_async(const fs::path& wav, const config::Settings& settings, TextDone on_raw,
                        ErrorFn on_error, std::optional<std::string> prompt,
                        NoSpeechFn on_no_speech) override {
    timeline.mark("transcribe_begin");
    real->transcribe_async(
        wav, settings,
        [f = std::move(on_raw)](const std::string& raw) {
          timeline.mark("transcribe_end");
          f(raw);
        },
        std::move(on_error), std::move(prompt), std::move(on_no_speech));
  }
};

struct TimedText final : dictation::Text {
  std::shared_ptr<Text> real;
  std::string process(const std::string& raw, const config::Settings& s) override {
    return timed("pipeline", [&] { return real->process(raw, s); });
  }
  std::string bias_prompt() override {
    return timed("bias", [&] { return real->bias_prompt(); });
  }
};

struct TimedDesktop final : dictation::Desktop {
  std::shared_ptr<Desktop> real;
  std::optional<std::string> frontmost_app() override {
    return timed("frontmost", [&] { return real->frontmost_app(); });
  }
  std::string insert_at_cursor(const std::string& text) override {
    return timed("insert", [&] { return real->insert_at_cursor(text); });
  }
  void set_clipboard(const std::string& text) override { real->set_clipboard(text); }
  void notify(const std::string&, const std::string&) override {}  // no notification daemon here
  void capture_toast(long long, double) override {}
};

struct BenchView final : testing::fakes::QuietView {
  std::string status;
  void set_status(const std::string& text, dictation::Tone) override {
    if (text == "Transcribing…") timeline.mark("transcribing");
    if (text.starts_with("Inserted") || text.starts_with("On clipboard") || text.starts_with("Something") ||
        text.starts_with("Heard nothing") || text.starts_with("Transcription failed"))
      timeline.mark("finished");
    status = text;
  }
  void show_outcome(const std::string& text, dictation::Tone tone) override { set_status(text, tone); }
  void show_idle() override { status = "Ready"; }
};

// ---- The keyboard ---------------------------------------------------------------------

class Keys {
 public:
  explicit Keys(Display* display)
      : display_(display),
        ctrl_(XKeysymToKeycode(display, XK_Control_L)),
        alt_(XKeysymToKeycode(display, XK_Alt_L)),
        d_(XKeysymToKeycode(display, XK_d)) {}
  // The moment the last key of the combination went out.
  Clock::time_point press() {
    XTestFakeKeyEvent(display_, ctrl_, True, CurrentTime);
    XTestFakeKeyEvent(display_, alt_, True, CurrentTime);
    XSync(display_, False);
    XTestFakeKeyEvent(display_, d_, True, CurrentTime);
    XFlush(display_);
    return Clock::now();
  }
  Clock::time_point release() {
    XTestFakeKeyEvent(display_, d_, False, CurrentTime);
    XFlush(display_);
    const auto at = Clock::now();
    XTestFakeKeyEvent(display_, alt_, False, CurrentTime);
    XTestFakeKeyEvent(display_, ctrl_, False, CurrentTime);
    XFlush(display_);
    return at;
  }

 private:
  Display* display_;
  KeyCode ctrl_, alt_, d_;
};

// ---- Sound servers ----------------------------------------------------------------------

// A PulseAudio server of our own with its default configuration (idle sources suspend) and a
// null sink whose monitor is the default source, as a desktop's server is right after login.
class SoundServer {
 public:
  explicit SoundServer(const fs::path& dir) : dir_(dir) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::permissions(dir_, fs::perms::owner_all);
    // Its own runtime directory, and no session bus: the harness's server holds the bus name.
    pid_ = spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit"},
                 {{"PULSE_RUNTIME_PATH", dir_.string()},
                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()},
                  {"DISPLAY", ""}});
    const std::map<std::string, std::string> env{{"PULSE_SERVER", address()}};
    for (int i = 0; i < 200 && run({"pactl", "info"}, env) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ok_ = run({"pactl", "load-module", "module-null-sink", "sink_name=mic"}, env) == 0 &&
          run({"pactl", "set-default-source", "mic.monitor"}, env) == 0;
  }
  ~SoundServer() { end(pid_); }
  bool ok() const { return ok_; }
  std::string address() const { return "unix:" + (dir_ / "native").string(); }

 private:
  fs::path dir_;
  pid_t pid_;
  bool ok_ = false;
};

// ---- The two measurements -------------------------------------------------------------

struct Take {
  double ui_ms, release_ms, stop, store, transcribe, pipeline, insert, store_after, total;
};

void print_takes(int seconds, const std::vector<Take>& takes) {
  std::vector<double> ui, rel, stop, store, tr, pipe, ins, after, total;
  for (const Take& t : takes) {
    ui.push_back(t.ui_ms);
    rel.push_back(t.release_ms);
    stop.push_back(t.stop);
    store.push_back(t.store);
    tr.push_back(t.transcribe);
    pipe.push_back(t.pipeline);
    ins.push_back(t.insert);
    after.push_back(t.store_after);
    total.push_back(t.total);
  }
  std::printf("%d s takes (%zu), median (max) in ms:\n", seconds, takes.size());
  std::printf(
      "  UI thread, release → \"Transcribing…\": %.1f (%.1f)   [key release → \"Transcribing…\": %.1f "
      "(%.1f)]\n",
      percentile(ui, .5), percentile(ui, 1), percentile(rel, .5), percentile(rel, 1));
  std::printf(
      "  release → inserted: %.0f (%.0f) = stop %.1f · store %.1f · transcribe %.0f · pipeline %.1f · insert "
      "%.0f"
      " · history updates %.1f\n",
      percentile(total, .5), percentile(total, 1), percentile(stop, .5), percentile(store, .5),
      percentile(tr, .5), percentile(pipe, .5), percentile(ins, .5), percentile(after, .5));
}

struct Rig {
  Display* display;
  Keys keys;
  std::shared_ptr<LoopScheduler> ui = std::make_shared<LoopScheduler>();
  BenchView view;
  audio::AudioRecorder recorder;
  transcribe::Transcriber transcriber;
  HotkeyListener listener;
  config::Settings settings = config::DEFAULT_CONFIG;
  std::unique_ptr<dictation::DictationController> controller;

  explicit Rig(Display* d) : display(d), keys(d) {}

  void wire() {
    dictation::Parts real = dictation::real_parts(recorder, transcriber, listener);
    auto rec = std::make_shared<TimedRecorder>();
    rec->real = real.recorder;
    auto store = std::make_shared<TimedStore>();
    store->real = real.store;
    auto speech = std::make_shared<TimedSpeech>();
    speech->real = real.speech;
    auto text = std::make_shared<TimedText>();
    text->real = real.text;
    auto desktop = std::make_shared<TimedDesktop>();
    desktop->real = real.desktop;
    controller = std::make_unique<dictation::DictationController>(
        dictation::Parts{rec, store, speech, text, desktop, real.hotkey, real.preview, real.pieces, nullptr,
                         nullptr},
        view, ui, [this]() -> const config::Settings& { return settings; });
    controller->apply_hotkey(settings);
  }

  // One dictation with speech playing for `seconds`; none when something went wrong.
  std::optional<Take> dictate(double seconds, const fs::path& speech,
                              Clock::time_point* pressed_at = nullptr) {
    timeline.clear();
    const pid_t player =
        spawn({"sh", "-c", "while :; do paplay -d mic \"$0\" || exit; done", speech.string()});
    const auto pressed = keys.press();
    if (pressed_at) *pressed_at = pressed;
    const bool heard = ui->run_until([&] { return timeline.at("first_audio").has_value(); }, 10);
    ui->run_until([] { return false; }, std::max(0.0, seconds - ms_between(pressed, Clock::now()) / 1000));
    const auto released = keys.release();
    end(player);
    if (!heard || !ui->run_until([] { return timeline.at("finished").has_value(); }, 600)) {
      std::printf("  a take did not finish: status \"%s\"\n", view.status.c_str());
      return std::nullopt;
    }
    if (!view.status.starts_with("Inserted") && !view.status.starts_with("On clipboard"))
      std::printf("  outcome: %s\n", view.status.c_str());
    ui->run_until([] { return false; }, 1.2);  // the clipboard restore
    Take t{};
    t.ui_ms = timeline.between("stop_begin", "transcribing");
    t.release_ms = ms_between(released, *timeline.at("transcribing"));
    t.stop = timeline.between("stop_begin", "stop_end");
    t.store = timeline.between("store_begin", "store_end");
    t.transcribe = timeline.between("transcribe_begin", "transcribe_end");
    t.pipeline = timeline.between("pipeline_begin", "pipeline_end");
    t.insert = timeline.between("insert_begin", "insert_end");
    t.store_after = timeline.sum("store_after");
    t.total = ms_between(released, *timeline.at("finished"));
    return t;
  }
};

fs::path bench_dir() {
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp && *tmp ? tmp : "/tmp") / "bench-dictation";
}

fs::path speech_wav(const fs::path& dir) {
  const fs::path wav = dir / "speech.wav";
  run({"espeak-ng", "-w", wav.string(),
       "Please send the weekly notes to the whole team today, and remind everyone that the draft is due on "
       "Friday."});
  return wav;
}

std::optional<fs::path> base_model(const fs::path& dir) {
  const fs::path model = dir / "base-shaped";
  if (fs::exists(model / "model.bin")) return model;
  if (run({"/usr/bin/python3", FW_MODEL_PY, model.string(), "--d-model", "512", "--heads", "8",
           "--enc-layers", "6", "--dec-layers", "6"}) != 0)
    return std::nullopt;
  return model;
}

// Press → first block, how much of a 2 s take was held, and how much of the first 500 ms after
// the press, on fresh servers and after; with the microphone opened at the press or kept ready.
void microphone_start(int servers, bool ready) {
  std::vector<double> first, later, idle;
  std::vector<double> first_held, later_held, idle_held;
  std::vector<double> first_early, later_early, idle_early;
  for (int s = 0; s < servers; ++s) {
    SoundServer server(bench_dir() / ("pulse-" + std::to_string(s)));
    if (!server.ok()) {
      std::puts("  could not start a sound server of our own; skipped");
      return;
    }
    setenv("PULSE_SERVER", server.address().c_str(), 1);
    {
      // Kept ready: opened as the app does at start-up, right after the server came up.
      std::optional<audio::AudioRecorder> kept;
      if (ready && !kept.emplace().keep_ready(true)) {
        std::puts("  the microphone did not open");
        break;
      }
      for (int take = 0; take < 4; ++take) {
        if (take == 3)
          std::this_thread::sleep_for(std::chrono::seconds(7));  // idle sources suspend after 5 s
        std::optional<audio::AudioRecorder> own;
        audio::AudioRecorder& recorder = ready ? *kept : own.emplace();
        std::mutex m;
        std::optional<Clock::time_point> at;
        const auto started = Clock::now();
        if (!recorder.start([&] {
              std::lock_guard lock(m);
              at = Clock::now();
            })) {
          std::puts("  the microphone did not open");
          break;
        }
        // Two seconds, or until half a second after a late first block (at most 10 s).
        auto until = started + std::chrono::seconds(2);
        for (;;) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          std::lock_guard lock(m);
          if (at) until = std::max(until, *at + std::chrono::milliseconds(500));
          if (Clock::now() >= until || Clock::now() >= started + std::chrono::seconds(10)) break;
        }
        const double elapsed_s = ms_between(started, Clock::now()) / 1000;
        const double held_s = recorder.duration();
        // The take ends now and runs back held_s: what it holds of [press, press + 0.5 s].
        const double early = std::clamp((0.5 - std::max(0.0, elapsed_s - held_s)) / 0.5, 0.0, 1.0);
        (void)recorder.stop();
        std::lock_guard lock(m);
        const double ms = at ? ms_between(started, *at) : 10000;
        (take == 0 ? first : take == 3 ? idle : later).push_back(ms);
        (take == 0   ? first_held
         : take == 3 ? idle_held
                     : later_held)
            .push_back(std::min(1.0, held_s / elapsed_s));
        (take == 0 ? first_early : take == 3 ? idle_early : later_early).push_back(early);
      }
    }
    unsetenv("PULSE_SERVER");
  }
  const auto line = [](const char* what, const std::vector<double>& ms, const std::vector<double>& held,
                       const std::vector<double>& early) {
    std::printf(
        "  %-36s first block after %5.0f ms median (max %5.0f) · %3.0f%% of the take held (min %3.0f%%) · "
        "%3.0f%% of the first 500 ms (min %3.0f%%)\n",
        what, percentile(ms, .5), percentile(ms, 1), 100 * percentile(held, .5), 100 * percentile(held, 0),
        100 * percentile(early, .5), 100 * percentile(early, 0));
  };
  std::printf(
      "recorder start → first audio block, %d fresh sound servers (default configuration), the microphone "
      "%s,\n"
      "takes of 2 s or until half a second after a late first block:\n",
      servers, ready ? "kept ready (opened when the server started)" : "opened at the press");
  line("first take after the server starts", first, first_held, first_early);
  line("next takes, 1 s apart", later, later_held, later_early);
  line("a take after 7 s idle", idle, idle_held, idle_early);
}

// The gate's cost: Silero on one thread over a 30 s take of speech and pauses.
void gate_cost(const fs::path& speech) {
  const auto detector = speech::voice_detector();
  if (!detector) {
    std::puts("voice-activity gate: no model (run scripts/bootstrap); skipped");
    return;
  }
  const auto words = speech::read_audio_16k_mono(speech);
  std::vector<float> take;
  while (take.size() < std::size_t(30 * speech::SAMPLE_RATE)) {
    take.insert(take.end(), words.begin(), words.end());
    take.insert(take.end(), std::size_t(speech::SAMPLE_RATE), 0.0f);
  }
  take.resize(std::size_t(30 * speech::SAMPLE_RATE));
  std::vector<double> ms;
  for (int i = 0; i < 5; ++i) {
    const auto begin = Clock::now();
    const auto heard = speech::listen(take, false, detector.get());
    ms.push_back(ms_between(begin, Clock::now()));
    if (!heard.speech) std::puts("  (no speech found in the take?)");
  }
  std::printf(
      "voice-activity gate and trim (Silero, one thread) on a 30 s take: median %.0f ms, %.1f ms per second "
      "of audio (%.2f%% of real time)\n",
      percentile(ms, .5), percentile(ms, .5) / 30, percentile(ms, .5) / 300);
}

// ---- The same takes through whisper.cpp's server --------------------------------------

// whisper.cpp's server on 127.0.0.1 with `ggml`, decoding as this computer does (beam, no
// temperature fallback); gone with the object. Its log is read as it is written, so the moment
// it begins decoding a take is known on our clock.
class WhisperServer {
 public:
  WhisperServer(const fs::path& ggml, int port, int threads, int beam, const fs::path& fifo) : port_(port) {
    fs::remove(fifo);
    if (mkfifo(fifo.c_str(), 0600) != 0) return;
    pid_ = spawn({"sh", "-c",
                  "exec \"$0\" -m \"$1\" --host 127.0.0.1 --port \"$2\" -t \"$3\" -bs \"$4\" -nf "
                  "--inference-path /v1/audio/transcriptions 2>\"$5\" >/dev/null",
                  WHISPER_SERVER_BIN, ggml.string(), std::to_string(port), std::to_string(threads),
                  std::to_string(beam), fifo.string()},
                 {{"GGML_NO_BACKTRACE", "1"}});
    reader_ = std::thread([this, fifo] {
      std::FILE* f = std::fopen(fifo.c_str(), "r");
      if (!f) return;
      char line[4096];
      while (std::fgets(line, sizeof line, f))
        if (std::strstr(line, "processing '")) timeline.mark("server_decoding");
      std::fclose(f);
    });
    const std::string health = "http://127.0.0.1:" + std::to_string(port) + "/health";
    for (int i = 0; i < 1200 && !ready_; ++i) {
      ready_ = run({"curl", "-sf", "-o", "/dev/null", health}) == 0;
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~WhisperServer() {
    if (pid_ > 0) end(pid_);
    if (reader_.joinable()) reader_.join();  // the log ends with the server
  }
  WhisperServer(const WhisperServer&) = delete;
  WhisperServer& operator=(const WhisperServer&) = delete;
  bool ready() const { return ready_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_;
  bool ready_ = false;
  std::thread reader_;
};

void server_takes(Rig& rig, const fs::path& model, const fs::path& speech, int short_takes, int long_takes,
                  const std::map<int, double>& local_ms) {
  if (!fs::exists(WHISPER_SERVER_BIN)) {
    std::puts("through whisper.cpp's server: " WHISPER_SERVER_BIN " is not built; skipped");
    return;
  }
  const fs::path ggml = bench_dir() / "base-shaped-q8_0.bin";
  speech::WhisperAdapter(model, speech::WeightType::Q8_0).write_ggml(ggml);
  const int threads = speech::threads_now();
  const int beam = config::View(rig.settings).beam_size();
  WhisperServer server(ggml, 18871, threads, beam, bench_dir() / "whisper-server.log");
  if (!server.ready()) {
    std::puts("through whisper.cpp's server: it did not come up; skipped");
    return;
  }
  rig.settings["transcription_backend"] = "server";
  rig.settings["transcription_server_url"] = server.url();
  std::printf(
      "through whisper.cpp's server on this machine (the same model as q8_0, %d threads, beam %d, no "
      "temperature fallback, as here):\n",
      threads, beam);
  for (const auto& [seconds, count] : {std::pair{5, short_takes}, std::pair{30, long_takes}}) {
    std::vector<Take> takes;
    std::vector<double> own;
    for (int i = 0; i < count; ++i) {
      if (auto take = rig.dictate(seconds, speech)) {
        if (!timeline.at("transcribe_end")) continue;  // fell back or failed: said above
        takes.push_back(*take);
        own.push_back(timeline.between("server_decoding", "transcribe_end"));
      }
    }
    if (takes.empty()) continue;
    print_takes(seconds, takes);
    std::vector<double> transcribe, total;
    for (const Take& t : takes) {
      transcribe.push_back(t.transcribe);
      total.push_back(t.total);
    }
    const auto local = local_ms.find(seconds);
    std::printf(
        "  transcription: the server decoding and answering %.0f ms · before it (trim, upload, reading) %.0f "
        "ms; release → "
        "inserted %.0f ms here, %.0f ms with the model on this computer\n",
        percentile(own, .5), percentile(transcribe, .5) - percentile(own, .5), percentile(total, .5),
        local == local_ms.end() ? -1.0 : local->second);
  }
  rig.settings["transcription_backend"] = "local";
}

}  // namespace

int main(int argc, char** argv) {
  int short_takes = 3, long_takes = 2, servers = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int n = std::atoi(argv[i + 1]);
    if (flag == "--short")
      short_takes = n;
    else if (flag == "--long")
      long_takes = n;
    else if (flag == "--servers")
      servers = n;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display || run({"pactl", "info"}) != 0) {
    std::puts("bench_dictation: needs an X display and a sound server — run it with `make bench`");
    return 0;
  }
  const fs::path dir = bench_dir();
  fs::create_directories(dir);
  // The dictations go to a history and debug log of their own.
  setenv("HOME", (dir / "home").c_str(), 1);
  platform::install_services();
  paths::ensure_dirs();

  const auto model = base_model(dir);
  if (!model) {
    std::puts("bench_dictation: could not generate the model (needs python3-numpy)");
    return 1;
  }
  const fs::path speech = speech_wav(dir);

  Rig rig(display);
  rig.settings["model_size"] = model->string();
  rig.settings["hotkey"] = "<ctrl>+<alt>+d";
  rig.settings["hotkey_mode"] = "hold";
  rig.settings["hotkey_enabled"] = true;
  rig.settings["cleaner_backend"] = "off";
  bool loaded = false, load_ok = false;
  rig.transcriber.load(model->string(), [&](bool ok, const std::optional<std::string>& error) {
    rig.ui->post([&, ok, error] {
      loaded = true;
      load_ok = ok;
      if (!ok) std::printf("bench_dictation: model load failed: %s\n", error.value_or("").c_str());
    });
  });
  rig.ui->run_until([&] { return loaded; }, 900);
  if (!load_ok) return 1;
  rig.wire();

  std::vector<double> press_ms, start_ms;
  std::map<int, double> local_ms;  // release → inserted, median
  for (const auto& [seconds, count] : {std::pair{5, short_takes}, std::pair{30, long_takes}}) {
    std::vector<Take> takes;
    for (int i = 0; i < count; ++i) {
      Clock::time_point pressed;
      if (auto take = rig.dictate(seconds, speech, &pressed)) {
        takes.push_back(*take);
        press_ms.push_back(ms_between(pressed, *timeline.at("first_audio")));
        start_ms.push_back(ms_between(pressed, *timeline.at("record_start")));
      }
    }
    if (takes.empty()) continue;
    print_takes(seconds, takes);
    std::vector<double> total;
    for (const Take& t : takes) total.push_back(t.total);
    local_ms[seconds] = percentile(total, .5);
  }
  std::printf(
      "hotkey press → first audio block, the harness's warm server (%zu takes): median %.0f ms, max %.0f ms\n"
      "  of which press → recorder started (listener, frontmost application, UI thread): median %.0f ms\n",
      press_ms.size(), percentile(press_ms, .5), percentile(press_ms, 1), percentile(start_ms, .5));
  server_takes(rig, *model, speech, short_takes, long_takes, local_ms);
  rig.controller.reset();
  gate_cost(speech);
  if (servers > 0) {
    microphone_start(servers, false);
    microphone_start(servers, true);
  }
  XCloseDisplay(display);
  return 0;
}
