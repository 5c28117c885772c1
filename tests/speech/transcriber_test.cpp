/*
 * Exercises the path from a model size to a finished transcript: finding the model in the cache,
 * reading options, joining segments, and loading and transcribing in the background. The first
 * tests call plain functions on small tables, while the TranscriberTest ones run generated models
 * on real audio files. There a load or transcription reports through callbacks on another thread,
 * so the tests carry results back through promises or a locked Probe and poll for state that
 * settles after the callback. Objects captured by reference must therefore outlive the last
 * callback that touches them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "core/frame/paths.h"
#include "core/speech/model_manager.h"
#include "core/speech/transcribe.h"
#include "speech/speech_fixtures.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace quillory::transcribe {
namespace {

using speech::Segment;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Puts a generated model into the model cache as the hub lays out a size.
void install(const std::string& size, const std::vector<std::string>& model_args,
             const std::string& commit = "c0ffee") {
  const fs::path snapshot = ModelManager::repository_dir(size, paths::MODELS_DIR()) / "snapshots" / commit;
  fs::create_directories(snapshot);
  // Overwriting lets a size be installed again over the files that an earlier test's set-up left.
  for (const auto& f : fs::directory_iterator(testing::generated_model(model_args)))
    fs::copy_file(f.path(), snapshot / f.path().filename(), fs::copy_options::overwrite_existing);
  // Two steps up from snapshots/<commit> is the repository directory, where refs/main names the
  // commit to use.
  testing::write_file(snapshot.parent_path().parent_path() / "refs" / "main", commit);
}

// The steps build on one another: each adds a file or changes a time in the same cache and checks
// which snapshot wins now. The order of preference is the one refs/main names, then the newest,
// and a snapshot without model.bin is passed over in both.
TEST(ModelCache, ResolvesSizesToSnapshots) {
  const fs::path models = testing::test_dir() / "cache";
  EXPECT_EQ(ModelManager::repository("small"), "Systran/faster-whisper-small");
  EXPECT_EQ(ModelManager::repository("large"), "Systran/faster-whisper-large-v3");
  EXPECT_EQ(ModelManager::repository_dir("large", models),
            models / "models--Systran--faster-whisper-large-v3");
  // The size becomes part of a directory name, so an empty one or one with separators or spaces is
  // refused before any path is built.
  for (const char* bad : {"", "../small", "small/x", "a b"})
    EXPECT_THROW(ModelManager::repository(bad), std::invalid_argument) << bad;

  EXPECT_EQ(ModelManager::find_model_dir("small", models), std::nullopt);  // no cache at all
  const fs::path repo = ModelManager::repository_dir("small", models);
  testing::write_file(repo / "snapshots" / "old" / "model.bin", "x");
  testing::write_file(repo / "snapshots" / "partial" / "config.json", "{}");  // interrupted download
  EXPECT_EQ(ModelManager::find_model_dir("small", models), repo / "snapshots" / "old");
  testing::write_file(repo / "snapshots" / "new" / "model.bin", "x");
  // Both snapshots were written moments apart and could carry the same time, so the age difference
  // is set by hand.
  fs::last_write_time(repo / "snapshots" / "old",
                      fs::last_write_time(repo / "snapshots" / "new") - std::chrono::hours(1));
  EXPECT_EQ(ModelManager::find_model_dir("small", models), repo / "snapshots" / "new");
  // The line break at the end is part of the check: the name has to be trimmed before it is used
  // as a directory.
  testing::write_file(repo / "refs" / "main", "old\n");  // the hub's pointer wins
  EXPECT_EQ(ModelManager::find_model_dir("small", models), repo / "snapshots" / "old");
  testing::write_file(repo / "refs" / "main", "partial");  // ... unless that snapshot is incomplete
  EXPECT_EQ(ModelManager::find_model_dir("small", models), repo / "snapshots" / "new");

  // Copied by hand, without snapshots.
  testing::write_file(ModelManager::repository_dir("large", models) / "files" / "model.bin", "x");
  EXPECT_EQ(ModelManager::find_model_dir("large", models),
            ModelManager::repository_dir("large", models) / "files");
  EXPECT_EQ(ModelManager::find_model_dir("base", models), std::nullopt);
}

// Each text is trimmed, the pieces are joined with one space, and the result is trimmed again. An
// empty middle piece therefore leaves two spaces: "One." + " " + "" + " " + "Two.". Two blank
// texts join to a single space, which the last trim removes.
TEST(Transcribe, JoinsSegmentTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    const char* joined;
  } cases[] = {
      {"no segments", {}, ""},
      {"leading and trailing spaces", {" Hello there. ", "  How are you?\n"}, "Hello there. How are you?"},
      {"empty middle segment", {" One.", "   ", " Two."}, "One.  Two."},
      {"inner runs kept", {" a   b "}, "a   b"},
      {"only spaces", {"  ", " "}, ""},
  };
  for (const auto& c : cases) {
    std::vector<Segment> segments;
    for (const auto& t : c.texts) segments.push_back({t});
    EXPECT_EQ(join_segments(segments), c.joined) << c.name;
  }
}

TEST(Transcribe, ReadsOptionsFromSettings) {
  const auto defaults = options_from(config::DEFAULT_CONFIG, std::nullopt);
  EXPECT_EQ(defaults.beam_size, 5);
  EXPECT_EQ(defaults.language, "en");
  EXPECT_FALSE(defaults.vad_filter);
  EXPECT_EQ(defaults.temperature, 0.0f);
  EXPECT_FALSE(defaults.condition_on_previous_text);
  EXPECT_TRUE(defaults.fitted_window);
  EXPECT_EQ(defaults.initial_prompt, std::nullopt);
  // With no settings at all, the prompt still comes through, since it is the second argument and
  // not a setting.
  EXPECT_EQ(options_from(config::Settings::object(), "Glossary").initial_prompt, "Glossary");

  using J = config::Settings;
  // A row checks just the option it is about. Flags go by truthiness, not by meaning: the text
  // "no" is not empty and so turns the gate on, while "" and 0 turn a flag off. A float beam is
  // cut, not rounded, so 2.9 gives 2.
  struct Case {
    const char* name;
    J settings;
    std::function<void(const speech::TranscribeOptions&)> check;
  } cases[] = {
      {"empty language detects", {{"language", ""}}, [](auto& o) { EXPECT_EQ(o.language, std::nullopt); }},
      {"false language detects", {{"language", false}}, [](auto& o) { EXPECT_EQ(o.language, std::nullopt); }},
      {"null language detects",
       {{"language", nullptr}},
       [](auto& o) { EXPECT_EQ(o.language, std::nullopt); }},
      {"beam as text", {{"beam_size", " 3 "}}, [](auto& o) { EXPECT_EQ(o.beam_size, 3); }},
      {"beam as float", {{"beam_size", 2.9}}, [](auto& o) { EXPECT_EQ(o.beam_size, 2); }},
      {"temperature as text",
       {{"temperature", "0.4"}},
       [](auto& o) { EXPECT_FLOAT_EQ(o.temperature, 0.4f); }},
      {"truthy texts",
       {{"vad_filter", "no"}, {"condition_on_previous_text", 1}},
       [](auto& o) { EXPECT_TRUE(o.vad_filter && o.condition_on_previous_text); }},
      {"falsy values",
       {{"vad_filter", ""}, {"condition_on_previous_text", 0}},
       [](auto& o) { EXPECT_FALSE(o.vad_filter || o.condition_on_previous_text); }},
      {"fitted window off", {{"fitted_window", false}}, [](auto& o) { EXPECT_FALSE(o.fitted_window); }},
      {"a file from before the fitted window", J::object(), [](auto& o) { EXPECT_TRUE(o.fitted_window); }},
      // Values that do not convert give their defaults (with a "[Config]" line): the
      // dictation is transcribed rather than failed.
      {"word for a beam", {{"beam_size", "five"}}, [](auto& o) { EXPECT_EQ(o.beam_size, 5); }},
      {"null beam", {{"beam_size", nullptr}}, [](auto& o) { EXPECT_EQ(o.beam_size, 5); }},
      {"word for a temperature", {{"temperature", "warm"}}, [](auto& o) { EXPECT_EQ(o.temperature, 0.0f); }},
      {"number for a language", {{"language", 7}}, [](auto& o) { EXPECT_EQ(o.language, "en"); }},
  };
  for (const auto& c : cases) {
    // The checks sit in lambdas that don't know their row, so the trace is what names the case in
    // a failure.
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    // Stdout is captured around this call and the text dropped, which keeps the "[Config]" lines
    // of the bad values out of the test output.
    c.check(options_from(c.settings, std::nullopt));
    ::testing::internal::GetCapturedStdout();
  }
}

// Records what a callback saw, and lets a test hold the callback until released.
struct Probe {
  // Guards events, which a worker thread fills while the test's thread polls it.
  std::mutex m;
  std::vector<std::string> events;
  std::promise<void> release;
  // Must stay declared after release: members are initialised in declaration order, and this one
  // takes its future from that promise.
  std::shared_future<void> released = release.get_future().share();
  void add(std::string e) {
    std::lock_guard lock(m);
    events.push_back(std::move(e));
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> seen() {
    std::lock_guard lock(m);
    return events;
  }
};

// Gives each test two installed sizes, small and base, so that it can switch engines without a
// download, and one spoken recording. The models are generated with Python; where that is missing
// the skip in SetUp keeps the test body from running.
class TranscriberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::python_missing()) GTEST_SKIP() << *why;
    install("small", {});
    install("base", {"--seed", "1"});
    wav_ = testing::speech_wav("Every word stays safe in the history.");
  }
  // Loads a size and returns whether it worked, once the transcriber is idle again. The callback
  // runs while the load still counts as running, hence the second wait after the promise. Don't
  // start another load meanwhile: a replaced request never calls back, and get() would block for
  // good.
  bool load_and_wait(Transcriber& t, const std::string& size) {
    std::promise<bool> done;
    t.load(size, [&](bool ok, const std::optional<std::string>&) { done.set_value(ok); });
    const bool ok = done.get_future().get();
    return testing::wait_until([&] { return !t.loading(); }) && ok;
  }
  fs::path wav_;
};

// Walks one transcriber through its states in order: nothing loaded, loading with replaced
// requests, ready, the same size again, a failed load, and a later successful one. Each stage
// starts from the state the one before it left.
TEST_F(TranscriberTest, LoadFollowsItsStates) {
  Transcriber t;
  EXPECT_FALSE(t.ready());
  EXPECT_FALSE(t.loading());

  // Requests made while a load runs wait for it; the latest wins and the ones it replaced
  // hear nothing.
  Probe probe;
  const auto caller = std::this_thread::get_id();
  // Atomic because a callback, if one came, could run on another thread.
  std::atomic<int> replaced_calls{0};
  t.load("base", [&](bool, const std::optional<std::string>&) { ++replaced_calls; });
  EXPECT_TRUE(t.loading());
  EXPECT_FALSE(t.ready());
  t.load("base", [&](bool, const std::optional<std::string>&) { ++replaced_calls; });
  t.load("small", [&](bool ok, const std::optional<std::string>& error) {
    // Keeps this load from finishing until the test has made its early request and checked the
    // answer.
    probe.released.wait();
    probe.add(std::string(ok ? "ok" : "failed") + (error ? ": " + *error : ""));
    probe.add(std::string("ready inside: ") + (t.ready() ? "yes" : "no"));
    probe.add(std::this_thread::get_id() == caller ? "caller's thread" : "worker thread");
  });
  EXPECT_TRUE(t.loading());
  std::promise<std::string> early;
  // A request made before the first model is ready is answered through the error callback; it is
  // not kept until the load ends.
  t.transcribe_async(
      wav_, config::DEFAULT_CONFIG, [&](const std::string& s) { early.set_value("text " + s); },
      [&](const std::string& e) { early.set_value(e); });
  EXPECT_EQ(early.get_future().get(), "Model not loaded yet");
  probe.release.set_value();
  // The callback adds its three events one at a time, so the test waits for the full count before
  // comparing.
  ASSERT_TRUE(testing::wait_until([&] { return probe.seen().size() == 3; }, 60));
  EXPECT_EQ(probe.seen(), (std::vector<std::string>{"ok", "ready inside: yes", "worker thread"}));
  EXPECT_TRUE(t.ready());
  EXPECT_EQ(replaced_calls, 0);
  // Holding the pointer keeps this engine alive, so a later engine can't reuse its address and the
  // comparisons below stay meaningful.
  const auto small_engine = t.model();

  // The loaded size again: success at once, on this thread, the same engine.
  bool immediate = false;
  // A plain bool is enough, as the callback has to run on this thread before load returns.
  t.load("small", [&](bool ok, const std::optional<std::string>&) {
    immediate = ok && std::this_thread::get_id() == caller;
  });
  EXPECT_TRUE(immediate);
  EXPECT_EQ(t.model(), small_engine);

  // A size that is not downloaded (and cannot be): the model that works stays for the whole
  // attempt and after it, and a take made meanwhile is transcribed with it.
  setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);
  std::promise<std::optional<std::string>> failed;
  t.load("medium",
         [&](bool ok, const std::optional<std::string>& error) { failed.set_value(ok ? "ok" : error); });
  EXPECT_EQ(t.model(), small_engine);
  std::promise<std::string> meanwhile;
  t.transcribe_async(
      wav_, config::DEFAULT_CONFIG, [&](const std::string& s) { meanwhile.set_value("text " + s); },
      [&](const std::string& e) { meanwhile.set_value(e); });
  EXPECT_THAT(meanwhile.get_future().get(), StartsWith("text "));
  const auto error = failed.get_future().get();
  ASSERT_TRUE(error.has_value());
  EXPECT_THAT(*error, HasSubstr("Could not reach http://127.0.0.1:9: "));
  // The error callback comes before the loading state is cleared, so that state is polled.
  ASSERT_TRUE(testing::wait_until([&] { return !t.loading(); }));
  EXPECT_TRUE(t.ready());
  EXPECT_EQ(t.model(), small_engine);

  // The next load tries again.
  EXPECT_TRUE(load_and_wait(t, "base"));
  EXPECT_TRUE(t.ready());
  EXPECT_NE(t.model(), small_engine);
}

// Checks which callbacks fire and in what order. An exception thrown by on_done is passed to
// on_error with its message, so that case sees both events; the others see exactly one.
TEST_F(TranscriberTest, TranscriptionCallbacks) {
  Transcriber t;
  ASSERT_TRUE(load_and_wait(t, "small"));
  config::Settings settings = config::DEFAULT_CONFIG;
  settings["beam_size"] = 1;
  // The reference text comes from the engine directly, with the same options and the same prompt
  // as the calls below. The default temperature of 0.0 keeps the two runs comparable.
  const auto expected = join_segments(t.model()->transcribe(wav_, options_from(settings, "Quillory")));
  // Reads as the same options: a beam as text, a temperature that falls back to its default.
  config::Settings odd = settings;
  odd["beam_size"] = "1";
  odd["temperature"] = "warm";

  struct Case {
    const char* name;
    fs::path audio;
    config::Settings settings;
    bool throw_in_done;
    std::vector<std::string> events;
  } cases[] = {
      {"text", wav_, settings, false, {"done: " + expected}},
      {"on_done fails", wav_, settings, true, {"done: " + expected, "error: the pipeline broke"}},
      {"odd setting", wav_, odd, false, {"done: " + expected}},
      {"missing audio",
       testing::test_dir() / "nothing.wav",
       settings,
       false,
       {"error: cannot read audio file " + (testing::test_dir() / "nothing.wav").string() +
        ": no such file or directory"}},
  };
  for (const auto& c : cases) {
    // Shared with both callbacks, so the record lives as long as the worker holds either of them.
    auto probe = std::make_shared<Probe>();
    std::promise<void> finished;
    const bool throw_in_done = c.throw_in_done;
    t.transcribe_async(
        c.audio, c.settings,
        [&finished, probe, throw_in_done](const std::string& text) {
          probe->add("done: " + text);
          if (throw_in_done) {
            // Has to come before the throw, since nothing after it would run and the test would
            // wait forever.
            finished.set_value();
            throw std::runtime_error("the pipeline broke");
          }
          finished.set_value();
        },
        // By value: the next case reuses this stack while the worker may still be here.
        [&finished, probe, throw_in_done](const std::string& e) {
          probe->add("error: " + e);
          // In the throwing case on_done has already set the promise, and setting it a second time
          // would throw.
          if (!throw_in_done) finished.set_value();
        },
        "Quillory");
    finished.get_future().wait();
    // When on_done throws, finished is set before on_error has run, so the second event may still
    // be on its way.
    ASSERT_TRUE(testing::wait_until([&] { return probe->seen().size() == c.events.size(); })) << c.name;
    EXPECT_EQ(probe->seen(), c.events) << c.name;
  }
}

// The voice-activity gate runs before the engine: a take of silence or noise is never
// transcribed (a random-weight model would make text up from it, as a real one can).
TEST_F(TranscriberTest, ATakeWithoutSpeechIsNotTranscribed) {
  Transcriber t;
  ASSERT_TRUE(load_and_wait(t, "small"));
  struct Case {
    const char* name;
    std::vector<std::string> sox;  // what sox makes, after "-n -r 16000 -c 1 -b 16 FILE"
  } cases[] = {
      {"digital silence", {"trim", "0", "3"}},
      {"white noise", {"synth", "3", "whitenoise", "vol", "0.1"}},
      {"room tone", {"synth", "3", "brownnoise", "vol", "0.01"}},
  };
  for (const auto& c : cases) {
    const fs::path wav = testing::test_dir() / (std::string(c.name) + ".wav");
    std::vector<std::string> argv{"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", wav.string()};
    // The effect words follow the output file, as sox expects them. The command goes as a list of
    // arguments, so the spaces in the file name need no quoting.
    argv.insert(argv.end(), c.sox.begin(), c.sox.end());
    ASSERT_EQ(testing::run_process(argv).exit_code, 0) << c.name;
    // Each recording is tried with and without a no-speech listener. Exactly one callback may
    // answer, because a second set_value on the same promise would throw.
    for (const bool listener : {true, false}) {
      std::promise<std::string> result;
      t.transcribe_async(
          wav, config::DEFAULT_CONFIG, [&](const std::string& s) { result.set_value("done: " + s); },
          [&](const std::string& e) { result.set_value("error: " + e); }, std::nullopt,
          listener ? Transcriber::NoSpeechFn([&] { result.set_value("no speech"); }) : nullptr);
      // Without a listener for it, no speech reads as an empty transcript.
      EXPECT_EQ(result.get_future().get(), listener ? "no speech" : "done: ") << c.name;
    }
  }
}

// The transcription starts on small, then a load of base replaces the model while it runs. The
// text must still be small's, and small must be freed afterwards.
TEST_F(TranscriberTest, ATranscriptionKeepsItsEngineThroughAReload) {
  Transcriber t;
  ASSERT_TRUE(load_and_wait(t, "small"));
  const fs::path long_wav = testing::speech_wav(
      "A longer recording, so that the transcription is still running when the writer picks another "
      "model size in the settings window and the main window starts loading it.");
  config::Settings settings = config::DEFAULT_CONFIG;
  // Worked out before the reload, while small is still the current model.
  const auto small_text =
      join_segments(t.model()->transcribe(long_wav, options_from(settings, std::nullopt)));
  // Weak, so that the test itself doesn't keep the engine alive and the expiry check at the end
  // can succeed.
  std::weak_ptr<const speech::Engine> small = t.model();

  std::promise<std::string> result;
  t.transcribe_async(
      long_wav, settings, [&](const std::string& s) { result.set_value(s); },
      [&](const std::string& e) { result.set_value("error: " + e); });
  std::promise<bool> reloaded;
  t.load("base", [&](bool ok, const std::optional<std::string>&) { reloaded.set_value(ok); });
  EXPECT_EQ(result.get_future().get(), small_text);
  EXPECT_TRUE(reloaded.get_future().get());
  ASSERT_TRUE(testing::wait_until([&] { return t.ready(); }));
  EXPECT_TRUE(testing::wait_until([&] { return small.expired(); }));  // freed once nobody uses it
}

// Counts how often the text occurs in the log, which equals the number of lines as long as a line
// holds it once. A log that does not exist yet counts as 0.
int lines_in_log(const std::string& text) {
  const std::string log = fs::exists(paths::LOG_PATH()) ? testing::read_file(paths::LOG_PATH()) : "";
  int n = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

TEST_F(TranscriberTest, WarmsUpAfterReadyUnlessATranscriptionComesFirst) {
  Transcriber t;
  ASSERT_TRUE(load_and_wait(t, "small"));  // "Ready" does not wait for the warm-up
  EXPECT_TRUE(t.ready());
  // The warm-up runs on after the load has reported, so its log line is polled for.
  EXPECT_TRUE(testing::wait_until([] { return lines_in_log("[Transcribe] warmed up in ") == 1; }, 60));

  // A dictation as soon as the model is ready: the warm-up never starts, and the
  // transcription has the engine to itself.
  fs::remove(paths::LOG_PATH());
  std::promise<std::string> result;
  t.load("base", [&](bool ok, const std::optional<std::string>&) {
    if (!ok) return result.set_value("load failed");
    // Called from inside the load callback, which puts the request in before the warm-up for this
    // model can begin.
    t.transcribe_async(
        wav_, config::DEFAULT_CONFIG, [&](const std::string&) { result.set_value("text"); },
        [&](const std::string& e) { result.set_value("error: " + e); });
  });
  EXPECT_EQ(result.get_future().get(), "text");
  ASSERT_TRUE(testing::wait_until([&] { return t.ready(); }));
  // The shorter text matches any log entry that starts with "warm", not just the one for a
  // completed warm-up.
  EXPECT_EQ(lines_in_log("[Transcribe] warm"), 0);
}

}  // namespace
}  // namespace quillory::transcribe
