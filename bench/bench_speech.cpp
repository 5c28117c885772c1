// Speech engine benchmark: our engine (faster-whisper files converted on load) against
// whisper.cpp's own whisper-cli on the same q8_0 weights written as a ggml file, for tiny-
// and base-shaped random-weight models, beam 5 and greedy, on a 10 s espeak-ng recording.
// Each measurement runs in its own process, so peak RSS is per run.
//
// Then the fitted encoder window: full / fitted transcription time for 2, 5, 10 and 20 s takes
// with tiny-, base- and small-shaped models, beam 5 and greedy; the first transcription after
// a load with and without the warm-up. `bench_speech --fitted` runs only that part (and the
// next).
//
// Then the exact engine: flash attention (its padding masked) on against off, the language
// detection's cost, and the thread rule against 1 and 2 threads with no other load, 30 % of a
// core, one and two cores busy. `bench_speech --engine` runs only that part.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <whisper.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/speech/audio_file.h"
#include "core/speech/engine.h"
#include "core/speech/fitted_window.h"
#include "core/speech/threads.h"
#include "core/speech/transcribe.h"
#include "platform/cpu_times.h"

namespace fs = std::filesystem;
using namespace quillory;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Run {
  int status = -1;
  std::string out, err;
  double wall_ms = 0;
  long max_rss_kb = 0;
};

std::string drain(int fd) {
  std::string s;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, std::size_t(n));
  return s;
}

// Runs a program, collecting its output, wall time and peak resident memory.
Run run(const std::vector<std::string>& argv) {
  int out[2], err[2];
  if (pipe(out) || pipe(err)) return {};
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  Run r;
  std::thread t([&] { r.err = drain(err[0]); });
  r.out = drain(out[0]);
  t.join();
  close(out[0]);
  close(err[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  r.wall_ms = ms_since(start);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.max_rss_kb = usage.ru_maxrss;
  return r;
}

double field(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  return at == std::string::npos ? -1 : std::atof(text.c_str() + at + key.size());
}

int threads() { return int(std::clamp(std::thread::hardware_concurrency(), 1u, 4u)); }

// Child: load (our conversion or the ggml file), transcribe once, print the figures.
int child(const std::string& mode, const fs::path& model, const fs::path& wav, int beam) {
  auto t = Clock::now();
  speech::EngineOptions options;
  if (mode == "cached") options.ggml_cache = model.parent_path() / (model.filename().string() + "-cache.bin");
  const auto engine =
      mode == "ggml" ? speech::Engine::load_ggml(model) : speech::Engine::load(model, options);
  const double load_ms = ms_since(t);
  double transcribe_ms = 0;
  std::string text;
  if (beam > 0) {
    speech::TranscribeOptions options;
    options.beam_size = beam;
    options.threads = threads();
    options.fitted_window = false;  // whisper-cli encodes the full 30 s window
    t = Clock::now();
    text = transcribe::join_segments(engine->transcribe(wav, options));
    transcribe_ms = ms_since(t);
  }
  // What a fresh whisper state (made per transcription) costs by itself.
  t = Clock::now();
  whisper_free_state(whisper_init_state(engine->context()));
  const double state_ms = ms_since(t);
  std::printf("load_ms=%.1f transcribe_ms=%.1f state_ms=%.1f\n%s\n", load_ms, transcribe_ms, state_ms,
              text.c_str());
  return 0;
}

bool sh(const std::vector<std::string>& argv) {
  const Run r = run(argv);
  if (r.status != 0)
    std::fprintf(stderr, "bench_speech: %s failed: %s%s\n", argv[0].c_str(), r.out.c_str(), r.err.c_str());
  return r.status == 0;
}

std::string cli_text(const std::string& out) {
  std::string text, line;
  std::istringstream in(out);
  while (std::getline(in, line)) {
    const auto bracket = line.find("]  ");
    if (line.starts_with("[") && bracket != std::string::npos) {
      if (!text.empty()) text += ' ';
      std::string s = line.substr(bracket + 3);
      while (!s.empty() && s.front() == ' ') s.erase(0, 1);
      while (!s.empty() && s.back() == ' ') s.pop_back();
      text += s;
    }
  }
  return text;
}

struct Shape {
  const char* name;
  std::vector<std::string> args;
};
const Shape SHAPES[] = {
    {"tiny", {"--d-model", "384", "--heads", "6", "--enc-layers", "4", "--dec-layers", "4"}},
    {"base", {"--d-model", "512", "--heads", "8", "--enc-layers", "6", "--dec-layers", "6"}},
    {"small", {"--d-model", "768", "--heads", "12", "--enc-layers", "12", "--dec-layers", "12"}}};

bool generate(const fs::path& dir, const Shape& shape) {
  if (fs::exists(dir / "model.bin")) return true;
  std::vector<std::string> gen{"/usr/bin/python3", FW_MODEL_PY, dir.string()};
  gen.insert(gen.end(), shape.args.begin(), shape.args.end());
  return sh(gen);
}

// Random weights never emit end-of-text: the benchmark gives the decoder the budget real
// speech needs (about 3 tokens a second), in both windows, so it measures the encoder and a
// realistic decode rather than 220 tokens of noise.
int budget(double take_s) { return int(std::ceil(3.0 * take_s)); }

std::shared_ptr<speech::Engine> load_cached(const fs::path& dir) {
  speech::EngineOptions options;
  options.ggml_cache = dir.parent_path() / (dir.filename().string() + "-cache.bin");
  return speech::Engine::load(dir, options);
}

double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

struct Timed {
  double wall = 0, cpu = 0;
};

Timed timed_pass(const speech::Engine& engine, const std::vector<float>& take, int beam, int audio_ctx,
                 int threads) {
  speech::TranscribeOptions o;
  o.beam_size = beam;
  o.threads = threads;
  const double take_s = double(take.size()) / speech::SAMPLE_RATE;
  const auto t = Clock::now();
  const double c = cpu_ms();
  engine.pass(take, o, {audio_ctx, budget(take_s)});
  return {ms_since(t), cpu_ms() - c};
}

double pass_ms(const speech::Engine& engine, const std::vector<float>& take, int beam, int audio_ctx,
               int threads) {
  return timed_pass(engine, take, beam, audio_ctx, threads).wall;
}

// What the product would use now.
int rule_threads() { return speech::threads_now(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Child: load, optionally warm up, then the first transcription (5 s, beam 5, fitted window).
int warm_child(const fs::path& dir, const fs::path& wav, bool warm) {
  const auto engine = load_cached(dir);
  double warm_ms = 0;
  if (warm) {
    const std::atomic<bool> never{false};
    const auto t = Clock::now();
    engine->warm_up(never);
    warm_ms = ms_since(t);
  }
  std::vector<float> take = speech::read_audio_16k_mono(wav);
  take.resize(5 * speech::SAMPLE_RATE, 0.0f);
  const int threads = rule_threads();
  const double first = pass_ms(*engine, take, 5, speech::fitted_window(take.size()).audio_ctx, threads);
  const double second = pass_ms(*engine, take, 5, speech::fitted_window(take.size()).audio_ctx, threads);
  std::printf("first_ms=%.1f second_ms=%.1f warm_ms=%.1f\n", first, second, warm_ms);
  return 0;
}

// Another process keeping `duty` of one core busy (that share of every 100 ms); none at 0.
pid_t burn(double duty) {
  if (duty <= 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    volatile unsigned long spin = 0;
    for (;;) {
      const auto until = Clock::now() + std::chrono::microseconds(long(duty * 100000));
      while (Clock::now() < until) spin = spin + 1;
      if (duty < 1) std::this_thread::sleep_for(std::chrono::microseconds(long((1 - duty) * 100000)));
    }
  }
  return pid;
}

void stop_burning(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

double best_of(int n, const std::function<double()>& run) {
  double best = 1e30;
  for (int i = 0; i < n; ++i) best = std::min(best, run());
  return best;
}

// The exact engine: flash attention with its padding masked against flash attention off; the
// language detection's cost; the thread rule against fixed counts under other load.
int engine_part(const fs::path& small, const std::vector<float>& speech20) {
  std::vector<float> take(speech20.begin(), speech20.begin() + 5 * speech::SAMPLE_RATE);
  const int fitted = speech::fitted_window(take.size()).audio_ctx;
  const int threads = std::min(2, int(std::thread::hardware_concurrency()));
  std::printf(
      "\nExact engine (small-shaped, 5 s take, beam 5, q8_0, %d threads, best of 2, wall ms)\n"
      "%-14s | %9s %9s %7s\n",
      threads, "window", "flash on", "flash off", "on/off");
  std::map<bool, std::shared_ptr<speech::Engine>> engines;
  for (const bool flash : {true, false}) {
    speech::EngineOptions options;
    options.flash_attn = flash;
    options.ggml_cache = small.parent_path() / (small.filename().string() + "-cache.bin");
    engines[flash] = speech::Engine::load(small, options);
    pass_ms(*engines[flash], take, 5, fitted, threads);  // touches the weights
  }
  for (const int window : {fitted, 0}) {
    double ms[2];
    for (const bool flash : {true, false})
      ms[flash ? 0 : 1] = best_of(2, [&] { return pass_ms(*engines[flash], take, 5, window, threads); });
    std::printf("%-14s | %9.0f %9.0f %7.2f\n",
                window ? ("fitted " + std::to_string(window / 50) + " s").c_str() : "full 30 s", ms[0], ms[1],
                ms[0] / ms[1]);
    std::fflush(stdout);
  }

  // The language detection, with an empty language: now one encoder pass over the take's own
  // window, shared with the transcription; before, stock whisper.cpp first encoded the window
  // the state last had (the full 30 s on the fresh state each transcription gets) for the
  // detection alone, then the take's window again.
  const auto& engine = *engines[true];
  auto pass_with = [&](std::optional<std::string> language) {
    speech::TranscribeOptions o;
    o.beam_size = 5;
    o.threads = threads;
    o.language = std::move(language);
    const auto t = Clock::now();
    engine.pass(take, o, {fitted, budget(5.0)});
    return ms_since(t);
  };
  const double given = best_of(2, [&] { return pass_with("en"); });
  const double detected = best_of(2, [&] { return pass_with(std::nullopt); });
  const double stock_detection = best_of(2, [&] {
    whisper_state* state = whisper_init_state(engine.context());
    whisper_pcm_to_mel_with_state(engine.context(), state, take.data(), int(take.size()), threads);
    std::vector<float> probs(std::size_t(whisper_lang_max_id() + 1));
    const auto t = Clock::now();
    whisper_lang_auto_detect_with_state(engine.context(), state, 0, threads, probs.data());
    const double ms = ms_since(t);
    whisper_free_state(state);
    return ms;
  });
  std::printf(
      "language detection (fitted %d s window): the pass with \"en\" %.0f ms; with an empty language "
      "%.0f ms, so detecting costs %.0f ms; before (a full-window encoder pass of its own) it cost %.0f "
      "ms\n",
      fitted / 50, given, detected, detected - given, stock_detection);
  std::fflush(stdout);

  // Threads under other load: 1 and 2 fixed, and what the rule picks just before the pass.
  std::printf("\nthreads (fitted window, median of 3, wall ms)\n%-22s | %7s %7s | %10s %5s %7s | %s\n",
              "other load", "1 thr", "2 thr", "free cores", "rule", "rule ms", "rule / 1");
  const struct {
    const char* name;
    double duty;
  } loads[] = {{"none", 0.0}, {"30 % of a core", 0.3}, {"one core", 1.0}, {"two cores", 2.0}};
  for (const auto& load : loads) {
    const pid_t a = burn(std::min(load.duty, 1.0));
    const pid_t b = burn(load.duty - 1.0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<double> one, two, ruled;
    double free = -1;
    int chosen = 0;
    for (int i = 0; i < 3; ++i) {
      one.push_back(pass_ms(engine, take, 5, fitted, 1));
      two.push_back(pass_ms(engine, take, 5, fitted, 2));
      free = speech::free_cores_now().value_or(-1);
      chosen = speech::threads_now();
      ruled.push_back(pass_ms(engine, take, 5, fitted, chosen));
    }
    stop_burning(a);
    stop_burning(b);
    std::printf("%-22s | %7.0f %7.0f | %10.2f %5d %7.0f | %.2f\n", load.name, median(one), median(two), free,
                chosen, median(ruled), median(ruled) / median(one));
    std::fflush(stdout);
  }
  return 0;
}

int fitted_part(const fs::path& self, const fs::path& data) {
  const fs::path wav = data / "speech-20s.wav";
  if (!fs::exists(wav)) {
    const fs::path raw = data / "speech-raw-20.wav";
    if (!sh({"/usr/bin/espeak-ng", "-w", raw,
             "Quillory keeps every dictation in a local history before anything "
             "else happens, then transcribes it on this machine, cleans the draft "
             "and pastes the text at the cursor of the application in front. A "
             "writer holds the hotkey, speaks a sentence or two, lets go, and "
             "expects the words at the cursor before the thought has gone."}) ||
        !sh({"/usr/bin/sox", raw, "-r", "16000", "-c", "1", "-b", "16", wav, "pad", "0", "20", "trim", "0",
             "20"}))
      return 1;
  }
  const std::vector<float> speech20 = speech::read_audio_16k_mono(wav);
  const auto free = speech::free_cores_now();
  const int threads = rule_threads();
  std::printf(
      "\nFitted encoder window: transcription of a take already in memory (release -> raw text),\n"
      "q8_0, flash attention, %d thread(s) (the thread rule with %.2f of %u cores free),\n"
      "best of 2 (small: 1); wall and process CPU time.\n"
      "Random weights never end their text, so both windows decode a realistic budget of\n"
      "3 tokens per second of audio (benchmark only). fitted = the window rule's audio_ctx.\n",
      threads, free.value_or(-1), std::thread::hardware_concurrency());
  std::printf("%-5s %-6s %5s | %6s | %9s %9s %6s | %9s %9s %6s\n", "model", "decode", "take", "window",
              "full ms", "fitted ms", "ratio", "full CPU", "fit CPU", "ratio");
  for (const Shape& shape : SHAPES) {
    const fs::path dir = data / shape.name;
    if (!generate(dir, shape)) return 1;
    const auto engine = load_cached(dir);
    {
      const std::atomic<bool> never{false};
      engine->warm_up(never);
    }
    for (int beam : {5, 1}) {
      for (double take_s : {2.0, 5.0, 10.0, 20.0}) {
        const std::vector<float> take(speech20.begin(),
                                      speech20.begin() + long(take_s * speech::SAMPLE_RATE));
        const int fitted = speech::fitted_window(take.size()).audio_ctx;
        Timed full{1e30, 1e30}, fit{1e30, 1e30};
        const int reps = std::strcmp(shape.name, "small") == 0 ? 1 : 2;
        for (int i = 0; i < reps; ++i) {  // interleaved: other work only ever slows a run
          const Timed a = timed_pass(*engine, take, beam, 0, threads);
          const Timed b = timed_pass(*engine, take, beam, fitted, threads);
          full = {std::min(full.wall, a.wall), std::min(full.cpu, a.cpu)};
          fit = {std::min(fit.wall, b.wall), std::min(fit.cpu, b.cpu)};
        }
        std::printf("%-5s %-6s %4.0fs | %5.0fs | %9.0f %9.0f %6.2f | %9.0f %9.0f %6.2f\n", shape.name,
                    beam > 1 ? "beam 5" : "greedy", take_s, fitted / 50.0, full.wall, fit.wall,
                    fit.wall / full.wall, full.cpu, fit.cpu, fit.cpu / full.cpu);
        std::fflush(stdout);
      }
    }
  }
  std::printf("goal: small, 5 s, beam 5: ratio <= 0.35, and <= 1500 ms on an idle two-core machine\n");
  std::fflush(stdout);

  // The first transcription after a load, each in a fresh process (small-shaped).
  const fs::path small = data / "small";
  std::vector<double> cold, warmed, later, warm_cost;
  for (int i = 0; i < 2; ++i) {
    const Run c = run({self, "--child-warm", small, wav, "0"});
    const Run w = run({self, "--child-warm", small, wav, "1"});
    cold.push_back(field(c.out, "first_ms="));
    later.push_back(field(c.out, "second_ms="));
    warmed.push_back(field(w.out, "first_ms="));
    warm_cost.push_back(field(w.out, "warm_ms="));
  }
  std::printf(
      "\nsmall, 5 s, beam 5, fitted: first transcription after load %.0f ms without warm-up, %.0f ms "
      "after it (the warm-up itself %.0f ms, off the writer's path); a later one %.0f ms (best of 2)\n",
      *std::min_element(cold.begin(), cold.end()), *std::min_element(warmed.begin(), warmed.end()),
      *std::min_element(warm_cost.begin(), warm_cost.end()), *std::min_element(later.begin(), later.end()));

  return engine_part(small, speech20);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--child") == 0)
    return child(argv[2], argv[3], argv[4], std::atoi(argv[5]));
  if (argc == 5 && std::strcmp(argv[1], "--child-warm") == 0)
    return warm_child(argv[2], argv[3], argv[4][0] == '1');

  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path data = BENCH_DATA_DIR;
  fs::create_directories(data);
  speech::install_machine_cpu_reader(&platform::read_machine_cpu);
  if (argc == 2 && std::strcmp(argv[1], "--fitted") == 0) return fitted_part(self, data);
  if (argc == 2 && std::strcmp(argv[1], "--engine") == 0) {
    const fs::path wav = data / "speech-20s.wav";
    const fs::path small = data / "small";
    if (!fs::exists(wav) || !generate(small, SHAPES[2])) {
      std::printf("run bench_speech --fitted once first (it makes the 20 s recording)\n");
      return 1;
    }
    return engine_part(small, speech::read_audio_16k_mono(wav));
  }
  const bool have_cli = fs::exists(WHISPER_CLI_BIN);
  if (!have_cli) std::printf("whisper-cli is not built (`make bench` builds it); showing our engine only\n");

  // A 10 s recording: espeak-ng speech, resampled, cut or padded to exactly 10 s.
  const fs::path wav = data / "speech-10s.wav";
  if (!fs::exists(wav)) {
    const fs::path raw = data / "speech-raw.wav";
    if (!sh({"/usr/bin/espeak-ng", "-w", raw,
             "Quillory keeps every dictation in a local history before anything "
             "else happens, then transcribes it on this machine, cleans the draft "
             "and pastes the text at the cursor of the application in front."}) ||
        !sh({"/usr/bin/sox", raw, "-r", "16000", "-c", "1", "-b", "16", wav, "pad", "0", "10", "trim", "0",
             "10"}))
      return 1;
  }
  const Shape shapes[] = {SHAPES[0], SHAPES[1]};

  std::printf("10 s espeak-ng WAV, %d threads, q8_0 weights, flash attention on, random-weight models\n",
              threads());
  std::printf("%-5s %-6s | %12s %12s %6s | %9s %9s | %s\n", "model", "decode", "ours ms", "cli ms", "ratio",
              "ours RSS", "cli RSS", "same text");
  for (const auto& shape : shapes) {
    const fs::path dir = data / shape.name;
    if (!generate(dir, shape)) return 1;
    const fs::path ggml = data / (std::string(shape.name) + "-q8_0.ggml.bin");
    {
      const auto t = Clock::now();
      speech::WhisperAdapter(dir, speech::WeightType::Q8_0).write_ggml(ggml);
      std::printf("%s: ggml file written in %.0f ms (%.1f MB)\n", shape.name, ms_since(t),
                  double(fs::file_size(ggml)) / 1e6);
    }
    // Load only, three times each; the best of three is the figure. "cached" converts once
    // (first load, timed separately) and then loads the ggml file kept beside the model.
    fs::remove(data / (std::string(shape.name) + "-cache.bin"));
    const double first_cached = field(run({self, "--child", "cached", dir, wav, "0"}).out, "load_ms=");
    double ours_load = 1e30, ggml_load = 1e30, cached_load = 1e30;
    for (int i = 0; i < 3; ++i) {
      ours_load = std::min(ours_load, field(run({self, "--child", "ours", dir, wav, "0"}).out, "load_ms="));
      cached_load =
          std::min(cached_load, field(run({self, "--child", "cached", dir, wav, "0"}).out, "load_ms="));
      ggml_load = std::min(ggml_load, field(run({self, "--child", "ggml", ggml, wav, "0"}).out, "load_ms="));
    }
    double state_ms = 0;
    for (int beam : {5, 1}) {
      // Our engine as the product runs it (the converted file cached) and whisper-cli,
      // interleaved, best of three each: other work on the machine only ever slows a run.
      Run ours, cli;
      double ours_ms = 1e30, cli_ms = -1;
      for (int i = 0; i < 3; ++i) {
        Run r = run({self, "--child", "cached", dir, wav, std::to_string(beam)});
        if (r.status != 0) {
          std::printf("our engine failed: %s\n", r.err.c_str());
          return 1;
        }
        if (field(r.out, "transcribe_ms=") < ours_ms) ours_ms = field(r.out, "transcribe_ms="), ours = r;
        if (!have_cli) continue;
        Run c = run({WHISPER_CLI_BIN, "-m", ggml, "-f", wav, "-t", std::to_string(threads()), "-l", "en",
                     "-bs", std::to_string(beam), "-tp", "0", "-nf", "-mc", "0"});
        const double ms = field(c.err, "total time =") - field(c.err, "load time =");
        if (c.status == 0 && (cli_ms < 0 || ms < cli_ms)) cli = c, cli_ms = ms;
        if (c.status != 0) std::printf("whisper-cli failed: %s\n", c.err.c_str());
      }
      state_ms = field(ours.out, "state_ms=");
      const std::string ours_text = ours.out.substr(ours.out.find('\n') + 1);
      long cli_rss = 0;
      std::string same = "-";
      if (cli_ms >= 0) {
        cli_rss = cli.max_rss_kb;
        std::string trimmed = ours_text;
        while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
        same = cli_text(cli.out) == trimmed ? "yes" : "no";
      }
      std::printf("%-5s %-6s | %12.0f %12.0f %6.2f | %6ld MB %6ld MB | %s\n", shape.name,
                  beam > 1 ? "beam 5" : "greedy", ours_ms, cli_ms, cli_ms > 0 ? ours_ms / cli_ms : 0.0,
                  ours.max_rss_kb / 1024, cli_rss / 1024, same.c_str());
    }
    std::printf(
        "%s: a whisper state costs %.0f ms to make (made ahead: at load and after each transcription)\n",
        shape.name, state_ms);
    std::printf(
        "%s: load: converting %.0f ms, first load with cache %.0f ms, cached %.0f ms, ggml file %.0f ms\n",
        shape.name, ours_load, first_cached, cached_load, ggml_load);
    std::printf("%s: load ratio converting / ggml %.2f; cached / ggml %.2f\n", shape.name,
                ours_load / ggml_load, cached_load / ggml_load);
  }
  std::printf("goals: transcription ratio <= 1.00, load ratio <= 1.2\n");
  return fitted_part(self, data);
}
