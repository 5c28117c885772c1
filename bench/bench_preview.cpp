// bench_preview: the live preview's cost. Record-button dictations through the dictation
// controller, the real recorder (fed in real time by a stream that plays a speech WAV, as the
// microphone's callback would), the real live preview on the transcriber's loaded engine, the
// history and the text pipeline (no writing model), with the preview off and on, alternately.
//
// Prints, for 5 s and 20 s takes with small- and base-shaped generated models: release → text
// (median and each run), the process's CPU time during the take, and the preview passes that
// came back (steps skipped while a pass ran, paused while the machine was loaded). The goal:
// release → text with the preview on within 5 % of off.
//
// The final transcription is the product's fitted pass with its thread rule, beam 5, but
// decodes 3 tokens per second of audio, as real speech does: random weights never stop, and
// the guard would otherwise send every take through the full window (bench_speech does the
// same). Preview passes decode their own cap (4 a second plus 8), an upper bound.
//   bench_preview [--runs N] [--shape small|base] [--ignore-load]

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/capture/audio.h"
#include "core/capture/hotkey.h"
#include "core/dictation/dictation.h"
#include "core/dictation/live_preview.h"
#include "core/dictation/parts.h"
#include "core/frame/config.h"
#include "core/frame/paths.h"
#include "core/frame/workers.h"
#include "core/speech/audio_file.h"
#include "core/speech/threads.h"
#include "core/speech/transcribe.h"
#include "core/speech/voice_activity.h"
#include "loop_scheduler.h"
#include "platform/cpu_times.h"
#include "platform/platform.h"
#include "support/dictation_fakes.h"

namespace fs = std::filesystem;
using namespace quillory;
using Clock = std::chrono::steady_clock;

namespace {

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int run(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- The microphone: a speech WAV, then silence, in 100 ms blocks at real-time pace ------

struct Feed {
  std::vector<float> samples;  // played in a loop, each pass followed by a second of silence
};

class FeedStream final : public audio::InputStream {
 public:
  explicit FeedStream(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {}
  ~FeedStream() override { stop(); }
  void open(int, BlockCallback on_block) override { on_block_ = std::move(on_block); }
  void start() override {
    running_ = true;
    thread_ = std::thread([this] {
      constexpr std::size_t BLOCK = 1600;
      std::vector<float> block(BLOCK);
      std::size_t at = 0;
      const std::size_t period = feed_->samples.size() + audio::SAMPLE_RATE;
      auto next = Clock::now();
      while (running_) {
        for (std::size_t i = 0; i < BLOCK; ++i, ++at) {
          const std::size_t k = at % period;
          block[i] = k < feed_->samples.size() ? feed_->samples[k] : 0.0f;
        }
        on_block_(block.data(), BLOCK);
        next += std::chrono::milliseconds(100);
        std::this_thread::sleep_until(next);
      }
    });
  }
  void stop() override {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  void close() override {}

 private:
  std::shared_ptr<Feed> feed_;
  BlockCallback on_block_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

// ---- The parts the bench replaces --------------------------------------------------------

// The final transcription as the product's worker does it (read, listen, the fitted pass with
// the thread rule), with the decode of real speech.
struct BenchSpeech final : dictation::Speech {
  explicit BenchSpeech(transcribe::Transcriber& t) : transcriber(t) {}
  transcribe::Transcriber& transcriber;
  void transcribe_async(const fs::path& wav, const config::Settings& settings, TextDone on_raw,
                        ErrorFn on_error, std::optional<std::string> prompt,
                        NoSpeechFn on_no_speech) override {
    workers::start([engine = transcriber.model(), wav, settings, on_raw = std::move(on_raw),
                    on_error = std::move(on_error), prompt = std::move(prompt),
                    on_no_speech = std::move(on_no_speech)] {
      try {
        const auto options = transcribe::options_from(settings, prompt);
        speech::Heard heard = speech::listen(speech::read_audio_16k_mono(wav), options.vad_filter,
                                             speech::voice_detector().get());
        if (!heard.speech) return on_no_speech();
        speech::Window window = speech::fitted_window(heard.samples.size());
        window.max_tokens = int(std::ceil(3.0 * double(heard.samples.size()) / speech::SAMPLE_RATE));
        on_raw(transcribe::join_segments(engine->pass(heard.samples, options, window).segments));
      } catch (const std::exception& e) {
        on_error(e.what());
      }
    });
  }
};

// When the pass in flight at a release came back aborted: the only wait the release could
// have on the preview.
struct Aborted {
  std::mutex mutex;
  std::optional<Clock::time_point> at;
};

struct TimedPasses final : dictation::PreviewPasses {
  std::shared_ptr<dictation::PreviewPasses> real;
  std::shared_ptr<Aborted> aborted;
  std::optional<std::string> run(const std::vector<float>& samples, const std::atomic<bool>& abort) override {
    auto text = real->run(samples, abort);
    if (!text && abort.load()) {
      const std::lock_guard lock(aborted->mutex);
      aborted->at = Clock::now();
    }
    return text;
  }
};

// The machine check may be skipped: on a shared machine other work would pause every preview.
struct Preview final : dictation::PreviewSpeech {
  std::shared_ptr<dictation::PreviewSpeech> real;
  bool ignore_load = false;
  std::shared_ptr<Aborted> aborted = std::make_shared<Aborted>();
  std::vector<float> audio(std::size_t from) override { return real->audio(from); }
  std::shared_ptr<dictation::PreviewPasses> passes(const config::Settings& s) override {
    auto passes = std::make_shared<TimedPasses>();
    passes->real = real->passes(s);
    passes->aborted = aborted;
    return passes->real ? passes : nullptr;
  }
  std::optional<MachineLoad> machine_load() override {
    auto load = real->machine_load();
    if (load && ignore_load) load->cores = 1000;  // never counts as loaded
    return load;
  }
};

struct BenchView final : testing::fakes::QuietView {
  bool finished = false;
  std::string status;
  void set_status(const std::string& text, dictation::Tone) override { status = text; }
  void show_outcome(const std::string& text, dictation::Tone) override {
    status = text;
    finished = true;
  }
};

struct Figures {
  double release_ms = 0, take_cpu_ms = 0;
  int passes = 0, skipped = 0, paused = 0, step_ms = 0, threads = 0;
  double load = 0;       // the 1-minute load average at the release
  double abort_ms = -1;  // release → the pass in flight came back aborted; -1: none in flight
};

struct Rig {
  std::shared_ptr<Feed> feed = std::make_shared<Feed>();
  std::shared_ptr<bench::LoopScheduler> ui = std::make_shared<bench::LoopScheduler>();
  BenchView view;
  audio::AudioRecorder recorder{audio::SAMPLE_RATE, [this] { return std::make_unique<FeedStream>(feed); }};
  transcribe::Transcriber transcriber;
  HotkeyListener listener;
  config::Settings settings = config::DEFAULT_CONFIG;
  std::shared_ptr<Preview> preview = std::make_shared<Preview>();
  std::unique_ptr<dictation::DictationController> controller;

  bool load(const fs::path& model) {
    bool loaded = false, ok = false;
    transcriber.load(model.string(), [&](bool success, const std::optional<std::string>& error) {
      ui->post([&, success, error] {
        loaded = true;
        ok = success;
        if (!success) std::printf("bench_preview: model load failed: %s\n", error.value_or("").c_str());
      });
    });
    ui->run_until([&] { return loaded; }, 900);
    if (!ok) return false;
    dictation::Parts parts = dictation::real_parts(recorder, transcriber, listener);
    preview->real = parts.preview;
    parts.preview = preview;
    parts.speech = std::make_shared<BenchSpeech>(transcriber);
    parts.desktop = std::make_shared<testing::fakes::FakeDesktop>();
    parts.hotkey = std::make_shared<testing::fakes::FakeHotkey>();
    controller = std::make_unique<dictation::DictationController>(
        parts, view, ui, [this]() -> const config::Settings& { return settings; });
    // Past the warm-up the loader runs after a load.
    ui->run_until([] { return false; }, 3);
    return true;
  }

  std::optional<Figures> dictate(double seconds, bool preview_on) {
    settings["live_preview"] = preview_on ? "window" : "off";
    view.finished = false;
    const double cpu0 = cpu_ms();
    controller->toggle_record();
    const auto started = Clock::now();
    ui->run_until([] { return false; }, seconds);
    Figures r;
    if (const auto* p = controller->preview()) {
      r.passes = p->passes();
      r.skipped = p->skipped();
      r.paused = p->paused();
      r.step_ms = p->step_ms();
    }
    double load[1] = {0};
    getloadavg(load, 1);
    r.load = load[0];

    r.take_cpu_ms = cpu_ms() - cpu0;
    const auto released = Clock::now();
    controller->toggle_record();
    // As the final's rule sees it: the free cores now, our own passes among them.
    r.threads = speech::threads_now();
    if (!ui->run_until([&] { return view.finished; }, 600)) {
      std::printf("  a take did not finish: \"%s\"\n", view.status.c_str());
      return std::nullopt;
    }
    if (!view.status.starts_with("Done")) std::printf("  outcome: %s\n", view.status.c_str());
    r.release_ms = ms_between(released, Clock::now());
    (void)started;
    // The next take starts on a quiet machine: the aborted pass and the state it frees end.
    ui->run_until([] { return false; }, 2);
    {
      // Read only now: at the least priority, an aborted pass may come back after the text.
      const std::lock_guard lock(preview->aborted->mutex);
      if (preview->aborted->at)
        r.abort_ms = ms_between(released, *std::exchange(preview->aborted->at, std::nullopt));
    }
    return r;
  }
};

fs::path bench_dir() {
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp && *tmp ? tmp : "/tmp") / "bench-preview";
}

struct Shape {
  const char* name;
  std::vector<std::string> args;
};
const Shape SHAPES[] = {
    {"small", {"--d-model", "768", "--heads", "12", "--enc-layers", "12", "--dec-layers", "12"}},
    {"base", {"--d-model", "512", "--heads", "8", "--enc-layers", "6", "--dec-layers", "6"}}};

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  bool ignore_load = false;
  std::string only;  // one shape's name
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--shape") == 0 && i + 1 < argc)
      only = argv[++i];
    else if (std::strcmp(argv[i], "--ignore-load") == 0)
      ignore_load = true;
  }
  const fs::path dir = bench_dir();
  fs::create_directories(dir);
  setenv("HOME", (dir / "home").c_str(), 1);  // a history and debug log of its own
  paths::ensure_dirs();
  workers::install_give_way(&platform::give_way);  // as the app installs it
  speech::install_machine_cpu_reader(&platform::read_machine_cpu);

  const fs::path wav = dir / "speech.wav";
  if (!fs::exists(wav) && run({"/usr/bin/espeak-ng", "-w", wav.string(),
                               "Please send the weekly notes to the whole team today, and remind everyone "
                               "that the draft is due on "
                               "Friday."}) != 0) {
    std::puts("bench_preview: espeak-ng is missing");
    return 1;
  }

  std::printf("bench_preview: %u cores; record-button takes, preview off and on alternately, %d each\n",
              std::thread::hardware_concurrency(), runs);
  for (const Shape& shape : SHAPES) {
    if (!only.empty() && only != shape.name) continue;
    const fs::path model = dir / (std::string(shape.name) + "-shaped");
    if (!fs::exists(model / "model.bin")) {
      std::vector<std::string> gen{"/usr/bin/python3", FW_MODEL_PY, model.string()};
      gen.insert(gen.end(), shape.args.begin(), shape.args.end());
      if (run(gen) != 0) {
        std::puts("bench_preview: could not generate the model (needs python3-numpy)");
        return 1;
      }
    }
    Rig rig;
    rig.feed->samples = speech::read_audio_16k_mono(wav);
    rig.settings["cleaner_backend"] = "off";
    rig.preview->ignore_load = ignore_load;
    if (!rig.load(model)) return 1;
    for (const double seconds : {5.0, 20.0}) {
      std::vector<double> off_ms, on_ms, off_cpu, on_cpu, passes, abort_ms;
      std::string on_runs, off_runs;
      for (int i = 0; i < runs; ++i) {
        for (const bool on : {false, true}) {
          const auto r = rig.dictate(seconds, on);
          if (!r) return 1;
          (on ? on_ms : off_ms).push_back(r->release_ms);
          (on ? on_cpu : off_cpu).push_back(r->take_cpu_ms);
          char line[160];
          std::snprintf(line, sizeof line, " %.0f[load %.1f, final %d threads", r->release_ms, r->load,
                        r->threads);
          (on ? on_runs : off_runs) += line;
          if (on) {
            passes.push_back(r->passes);
            if (r->abort_ms >= 0) abort_ms.push_back(r->abort_ms);
            std::snprintf(line, sizeof line, ", %d passes, %d skipped, %d paused, step %d ms", r->passes,
                          r->skipped, r->paused, r->step_ms);
            on_runs += line;
          }
          (on ? on_runs : off_runs) += "]";
        }
      }
      const double off = median(off_ms), on = median(on_ms);
      // Each on-run against the off-run just before it: a busy minute of a shared machine
      // slows both alike.
      std::vector<double> paired;
      for (std::size_t i = 0; i < on_ms.size() && i < off_ms.size(); ++i)
        paired.push_back(100.0 * (on_ms[i] - off_ms[i]) / off_ms[i]);
      std::printf(
          "%s-shaped, %.0f s take: release → text off %.0f ms, on %.0f ms (%+.1f %%; paired %+.1f %%); CPU "
          "during the take "
          "off %.0f ms, on %.0f ms (%.0f %% of one core); preview passes %.0f; a pass in flight at %zu of %d "
          "releases, back aborted %.0f ms after the release (median)\n"
          "  off:%s\n  on: %s\n",
          shape.name, seconds, off, on, 100.0 * (on - off) / off, median(paired), median(off_cpu),
          median(on_cpu), 100.0 * median(on_cpu) / (seconds * 1000), median(passes), abort_ms.size(), runs,
          median(abort_ms), off_runs.c_str(), on_runs.c_str());
      std::fflush(stdout);
    }
    rig.controller.reset();
  }
  return 0;
}
