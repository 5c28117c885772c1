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
//
// With --pieces, finishing while speaking instead (preview off): takes of about 5, 20 and 60 s
// (one, three and nine sentences, each followed by a second's pause), released after the last
// pause or at the end of the last sentence, with `finish_while_speaking` off and on: release →
// text, the passes that came back before the release, the CPU time during the take, and whether
// the text equals a whole-take pass over the stored audio. Goals (small-shaped, idle machine):
// the 60 s take's release → text at most 1.3× the 5 s take's; after a pause, release → text at
// most the pass time (setting off) minus 0.7 s; without a pause, within 5 % of off.
//   bench_preview [--runs N] [--shape small|base] [--ignore-load] [--pieces]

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
#include <map>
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
#include "core/history/history.h"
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
  std::vector<float> samples;        // played in a loop, each pass followed by a second of silence
  std::atomic<bool> restart{false};  // the next block starts the loop from its beginning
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
        if (feed_->restart.exchange(false)) at = 0;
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

// One pass as the product makes it (the fitted window) with the decode of real speech.
std::string whole_pass(const speech::Engine& engine, const std::vector<float>& samples,
                       const speech::TranscribeOptions& options) {
  speech::Window window = speech::fitted_window(samples.size());
  window.max_tokens = int(std::ceil(3.0 * double(samples.size()) / speech::SAMPLE_RATE));
  return transcribe::join_segments(engine.pass(samples, options, window).segments);
}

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
        on_raw(whole_pass(*engine, heard.samples, options));
      } catch (const std::exception& e) {
        on_error(e.what());
      }
    });
  }
};

// A piece's pass as the product's (listen, the fitted pass with the thread rule), with the
// decode of real speech, as BenchSpeech.
struct BenchPieces final : dictation::PieceSpeech {
  BenchPieces(std::shared_ptr<dictation::PieceSpeech> r, transcribe::Transcriber& t)
      : real(std::move(r)), transcriber(t) {}
  std::shared_ptr<dictation::PieceSpeech> real;
  transcribe::Transcriber& transcriber;
  std::vector<float> audio(std::size_t from) override { return real->audio(from); }
  std::vector<float> captured(std::size_t from) override { return real->captured(from); }
  std::unique_ptr<dictation::Follower> follower() override { return real->follower(); }
  std::vector<float> read(const fs::path& wav) override { return real->read(wav); }
  dictation::PieceText transcribe(const std::vector<float>& samples, const config::Settings& settings,
                                  const std::optional<std::string>& prompt,
                                  const std::atomic<bool>* abort) override {
    auto options = transcribe::options_from(settings, prompt);
    options.abort = abort;
    speech::Heard heard = speech::listen(samples, options.vad_filter, speech::voice_detector().get());
    if (!heard.speech) return {};
    return {true, whole_pass(*transcriber.model(), heard.samples, options), true};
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
  double load = 0;        // the 1-minute load average at the release
  double abort_ms = -1;   // release → the pass in flight came back aborted; -1: none in flight
  int pieces_before = 0;  // passes of pieces that came back before the release
  std::size_t cuts = 0;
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
    parts.pieces = std::make_shared<BenchPieces>(parts.pieces, transcriber);
    parts.desktop = std::make_shared<testing::fakes::FakeDesktop>();
    parts.hotkey = std::make_shared<testing::fakes::FakeHotkey>();
    controller = std::make_unique<dictation::DictationController>(
        parts, view, ui, [this]() -> const config::Settings& { return settings; });
    // Past the warm-up the loader runs after a load.
    ui->run_until([] { return false; }, 3);
    return true;
  }

  std::optional<Figures> dictate(double seconds, bool preview_on, bool pieces_on = false) {
    settings["live_preview"] = preview_on ? "window" : "off";
    settings["finish_while_speaking"] = pieces_on;
    view.finished = false;
    const double cpu0 = cpu_ms();
    feed->restart = true;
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

    if (const auto* p = controller->pieces()) {
      r.pieces_before = p->passes_done();
      r.cuts = p->cuts().size();
    }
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

// The last take's text against one whole-take pass over its stored audio.
bool same_as_whole(const Rig& rig) {
  const auto records = history::recent(1);
  if (records.empty() || !records[0]["audio_path"].is_string()) return false;
  const auto options = transcribe::options_from(rig.settings, std::nullopt);
  speech::Heard heard =
      speech::listen(speech::read_audio_16k_mono(records[0]["audio_path"].get<std::string>()),
                     options.vad_filter, speech::voice_detector().get());
  return heard.speech && whole_pass(*rig.transcriber.model(), heard.samples, options) ==
                             records[0]["raw_transcript"].get<std::string>();
}

// Finishing while speaking, its table for one shape.
int pieces_table(Rig& rig, const char* shape, int runs) {
  const double sentence_s = double(rig.feed->samples.size()) / speech::SAMPLE_RATE;
  std::printf("%s-shaped: a sentence of %.1f s, each followed by 1 s of silence\n", shape, sentence_s);
  std::printf("  %-22s %-4s %10s %10s %8s %6s %9s %s\n", "take", "set", "rel→text", "(median)", "pieces",
              "cuts", "CPU/take", "same text as a whole pass");
  std::map<std::string, double> medians;
  for (const int sentences : {1, 3, 9}) {
    for (const bool pause : {true, false}) {
      const double seconds = sentences * (sentence_s + 1.0) - (pause ? 0.0 : 1.0);
      for (const bool on : {false, true}) {
        std::vector<double> ms;
        std::string each;
        int before = 0, same = 0;
        std::size_t cuts = 0;
        double cpu = 0;
        for (int i = 0; i < runs; ++i) {
          const auto r = rig.dictate(seconds, false, on);
          if (!r) return 1;
          ms.push_back(r->release_ms);
          each += ' ';
          each += std::to_string(int(r->release_ms));
          before += r->pieces_before;
          cuts += r->cuts;
          cpu += r->take_cpu_ms;
          same += same_as_whole(rig) ? 1 : 0;
        }
        char name[64];
        std::snprintf(name, sizeof name, "%.0f s, %s", seconds, pause ? "1 s pause" : "no pause");
        medians[std::string(name) + (on ? " on" : " off")] = median(ms);
        std::printf("  %-22s %-4s %10s %8.0f ms %8.1f %6.1f %7.0f ms %d of %d\n", name, on ? "on" : "off",
                    each.c_str(), median(ms), double(before) / runs, double(cuts) / runs, cpu / runs, same,
                    runs);
        std::fflush(stdout);
      }
    }
  }
  // The goals, with the gap where one is missed.
  const auto at = [&](int sentences, bool pause, bool on) {
    const double seconds = sentences * (sentence_s + 1.0) - (pause ? 0.0 : 1.0);
    char name[64];
    std::snprintf(name, sizeof name, "%.0f s, %s", seconds, pause ? "1 s pause" : "no pause");
    return medians[std::string(name) + (on ? " on" : " off")];
  };
  const auto verdict = [](bool met, double gap_ms) {
    if (met) return std::string("met");
    return "missed by " + std::to_string(int(gap_ms)) + " ms";
  };
  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("  goals (%s-shaped; 1-minute load average now %.1f on %u cores):\n", shape, load[0],
              std::thread::hardware_concurrency());
  for (const bool pause : {true, false}) {
    const double five = at(1, pause, true), sixty = at(9, pause, true);
    std::printf("    60 s take ≤ 1.3 × 5 s take (%s): %.0f vs %.0f ms — %s\n",
                pause ? "1 s pause" : "no pause", sixty, 1.3 * five,
                verdict(sixty <= 1.3 * five, sixty - 1.3 * five).c_str());
  }
  for (const int sentences : {1, 3, 9}) {
    const double pass = at(sentences, true, false), on = at(sentences, true, true);
    std::printf("    after a pause, %d sentence(s): %.0f ms ≤ pass time %.0f − 700 ms — %s\n", sentences, on,
                pass, verdict(on <= pass - 700, on - (pass - 700)).c_str());
    const double off = at(sentences, false, false), on_np = at(sentences, false, true);
    std::printf("    no pause, %d sentence(s): on %.0f ms within 5 %% of off %.0f ms — %s\n", sentences,
                on_np, off, verdict(on_np <= 1.05 * off, on_np - 1.05 * off).c_str());
  }
  std::fflush(stdout);
  return 0;
}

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
  bool pieces = false;
  std::string only;  // one shape's name
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--shape") == 0 && i + 1 < argc)
      only = argv[++i];
    else if (std::strcmp(argv[i], "--ignore-load") == 0)
      ignore_load = true;
    else if (std::strcmp(argv[i], "--pieces") == 0)
      pieces = true;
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
    if (pieces) {
      if (pieces_table(rig, shape.name, runs) != 0) return 1;
      rig.controller.reset();
      continue;
    }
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
