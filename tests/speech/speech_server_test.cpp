// The speech-server backend against a loopback fake that shows the faults a real server
// cannot be made to show on demand, and against whisper.cpp's own server.
#include "core/speech/speech_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "core/frame/credentials.h"
#include "core/frame/files.h"
#include "core/frame/paths.h"
#include "core/speech/audio_file.h"
#include "core/speech/model_manager.h"
#include "core/speech/transcribe.h"
#include "core/speech/voice_activity.h"
#include "core/speech/whisper_adapter.h"
#include "speech/speech_fixtures.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace quillory::speech_server {
namespace {

using ::testing::HasSubstr;

// A loopback server answering POST /v1/audio/transcriptions with what `answer` says, and
// keeping the form of the last request.
class FakeSpeechServer {
 public:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Binding comes before the thread starts, so port_ is known before a request can arrive. Waiting
  // for is_running() lets url() be used at once and lets the destructor's stop() find a running
  // server.
  FakeSpeechServer() {
    server_.Post("/v1/audio/transcriptions", [this](const httplib::Request& req, httplib::Response& res) {
      Answer answer;
      {
        // The answer is copied under the lock and called after its release, so a handler that
        // sleeps for seconds does not block answer() or last() on the test's thread.
        const std::lock_guard lock(mutex_);
        last_ = req;
        answer = answer_;
      }
      answer(req, res);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // stop() makes listen_after_bind return; the join must follow, since destroying a joinable
  // std::thread ends the process.
  ~FakeSpeechServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer(Answer a) {
    const std::lock_guard lock(mutex_);
    answer_ = std::move(a);
  }
  // Returns a copy, since a server thread may overwrite last_. When a client asks twice, this is
  // the second request.
  httplib::Request last() {
    const std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  // Empty until answer() is called, so a test sets it before its first request; calling an empty
  // std::function throws.
  Answer answer_;
  httplib::Request last_;
};

// A key store entry in memory.
class MemoryKey final : public CredentialStore {
 public:
  explicit MemoryKey(std::string key) : key_(std::move(key)) {}
  std::string read() override { return key_; }
  void write(const std::string& key) override { key_ = key; }

 private:
  std::string key_;
};

// type is kept as a bare pointer, so it must be a literal or otherwise outlive the answer. The
// body lives in the closure and is sent again for each request.
FakeSpeechServer::Answer json_answer(int status, std::string body, const char* type = "application/json") {
  return [status, body = std::move(body), type](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, type);
  };
}

config::Settings server_settings(const std::string& url) {
  config::Settings s = config::DEFAULT_CONFIG;
  s["transcription_backend"] = "server";
  s["transcription_server_url"] = url;
  s["language"] = "";
  // Greedy: random weights never stop, and the fallback rows each decode the take locally.
  s["beam_size"] = 1;
  return s;
}

// Both text and error stay empty when the callback without arguments ends the take. A note can
// accompany a text.
struct Outcome {
  std::optional<std::string> text, error, note;
};

// Turns the asynchronous call into a blocking one: the text, error and argument-free callbacks
// each fulfil the promise. The note callback only stores its words, so it has to come before the
// closing callback to be seen in the result.
Outcome run(transcribe::Transcriber& t, const fs::path& wav, const config::Settings& settings,
            std::optional<std::string> prompt = std::nullopt) {
  // Shared, so the callbacks keep the outcome and the promise alive for as long as the transcriber
  // holds them.
  auto outcome = std::make_shared<Outcome>();
  auto done = std::make_shared<std::promise<void>>();
  t.transcribe_async(
      wav, settings,
      [=](const std::string& text) {
        outcome->text = text;
        done->set_value();
      },
      [=](const std::string& error) {
        outcome->error = error;
        done->set_value();
      },
      std::move(prompt), [=] { done->set_value(); }, [=](const std::string& note) { outcome->note = note; });
  done->get_future().wait();
  return *outcome;
}

class SpeechServer : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp, so without Python neither the WAV nor the key is set up and the
  // test body does not run; TearDown still does.
  void SetUp() override {
    if (auto why = testing::python_missing()) GTEST_SKIP() << *why;
    wav_ = testing::speech_wav("Every word stays safe in the history.");
    install_credential_store(std::make_shared<MemoryKey>("sk-test-secret"), Secret::TranscriptionServerKey);
  }
  void TearDown() override { install_credential_store(nullptr, Secret::TranscriptionServerKey); }
  fs::path wav_;
};

TEST(SpeechServerUrl, EndpointsHostsAndPlainHttp) {
  // A bare host, a base ending in /v1 and a full endpoint lead to the same path with no part
  // doubled; outer spaces and a trailing slash are dropped.
  EXPECT_EQ(endpoint("http://gpu:8080"), "http://gpu:8080/v1/audio/transcriptions");
  EXPECT_EQ(endpoint(" http://gpu:8000/v1/ "), "http://gpu:8000/v1/audio/transcriptions");
  EXPECT_EQ(endpoint("https://api.openai.com/v1/audio/transcriptions"),
            "https://api.openai.com/v1/audio/transcriptions");
  EXPECT_EQ(host_of("http://user@[::1]:8080/v1"), "::1");
  EXPECT_EQ(host_of("https://gpu.lan:8000/v1"), "gpu.lan");
  const std::pair<const char*, bool> rows[] = {
      {"http://127.0.0.1:8080", false}, {"http://localhost:8080", false}, {"http://[::1]:8080", false},
      {"https://gpu.lan", false},       {"http://gpu.lan:8080", true},    {"HTTP://192.168.1.5", true}};
  for (const auto& [url, warned] : rows) EXPECT_EQ(plain_http_off_machine(url), warned) << url;

  config::Settings settings = config::DEFAULT_CONFIG;
  settings["transcription_server_url"] = "http://gpu.lan:8080";
  EXPECT_EQ(footer_words(settings, "local words"), "local words");
  settings["transcription_backend"] = "server";
  EXPECT_EQ(footer_words(settings, "local words"), "your recordings go to gpu.lan to be transcribed");
}

// Every fault ends in this computer's transcription with the note when a model is loaded,
// and in the server's failure (the take kept for Retry) when none is.
TEST_F(SpeechServer, FaultsFallBackToThisComputerOrFailWithTheReason) {
  FakeSpeechServer fake;
  struct Row {
    const char* name;
    FakeSpeechServer::Answer answer;
    const char* error;
  };
  const auto cut_off = [](const httplib::Request&, httplib::Response& res) {
    // Announces 1000 bytes but sends 13, so the status and headers look good and only the body
    // shows the fault.
    res.set_content_provider(1000, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("{\"text\": \"Hel", 13);
      return false;  // the connection closes short of the announced length
    });
  };
  const auto huge = [](const httplib::Request&, httplib::Response& res) {
    // 100u << 20 is 104,857,600 bytes. The provider is called with a growing offset and sends at
    // most 65,536 bytes a time, 1,600 calls if the client reads it all. A failed write returns
    // false and ends the sending early.
    constexpr size_t SIZE = 100u << 20;
    res.set_content_provider(
        SIZE, "application/json", [](size_t offset, size_t length, httplib::DataSink& sink) {
          const std::string chunk(std::min<size_t>(length, 64 << 10), offset == 0 ? '{' : ' ');
          return sink.write(chunk.data(), chunk.size());
        });
  };
  // The first rows cover the places an error text can sit: error.message, error as a string,
  // detail, and a plain body. The HTML row checks the status alone. The last four carry no error
  // status; their fault is in the body.
  const Row rows[] = {
      {"401 OpenAI shape", json_answer(401, R"({"error": {"message": "Incorrect API key provided"}})"),
       "the server answered 401: Incorrect API key provided"},
      {"413 whisper.cpp shape", json_answer(413, R"({"error": "file too large"})"),
       "the server answered 413: file too large"},
      {"500 FastAPI shape", json_answer(500, R"({"detail": "model crashed"})"),
       "the server answered 500: model crashed"},
      {"500 plain text", json_answer(500, "Internal Server Error", "text/plain"),
       "the server answered 500: Internal Server Error"},
      {"500 HTML page", json_answer(500, "<html><body>oops</body></html>", "text/html"),
       "the server answered 500"},
      {"malformed JSON", json_answer(200, R"({"text": "Hel)"), "the server's answer is not JSON"},
      {"no text", json_answer(200, R"({"segments": 3})"), "the server's answer has no \"text\""},
      {"connection cut off", cut_off, "the server's answer broke off"},
      {"100 MB answer", huge, "the server's answer is larger than"},
  };

  // No model is loaded into this transcriber yet, so a fault has nothing to fall back to and must
  // come out as an error without a note.
  transcribe::Transcriber t;
  for (const auto& row : rows) {
    fake.answer(row.answer);
    const Outcome o = run(t, wav_, server_settings(fake.url()));
    ASSERT_TRUE(o.error) << row.name;
    EXPECT_THAT(*o.error, HasSubstr(row.error)) << row.name;
    EXPECT_EQ(o.note, std::nullopt) << row.name;
  }
  const Outcome refused = run(t, wav_, server_settings("http://127.0.0.1:1"));
  ASSERT_TRUE(refused.error);
  EXPECT_THAT(*refused.error, HasSubstr("could not reach the server"));

  // With this computer's model loaded, each fault gives its transcription and the note.
  const fs::path snapshot = ModelManager::repository_dir("tiny", paths::MODELS_DIR()) / "snapshots" / "c0";
  // The generated model's files go into the directories where load("tiny") looks for them.
  fs::create_directories(snapshot);
  for (const auto& f : fs::directory_iterator(testing::generated_model()))
    fs::copy_file(f.path(), snapshot / f.path().filename(), fs::copy_options::overwrite_existing);
  std::promise<bool> loaded;
  t.load("tiny", [&](bool ok, const std::optional<std::string>&) { loaded.set_value(ok); });
  ASSERT_TRUE(loaded.get_future().get());
  // Polled as well as awaiting the callback, so the test does not assume ready() is already true
  // when the callback runs.
  ASSERT_TRUE(testing::wait_until([&] { return t.ready(); }));
  // Differs from the server runs only in backend and URL, so its text is what a fallback must
  // reproduce. Random weights make the words meaningless; only equality counts.
  config::Settings local = server_settings("");
  local["transcription_backend"] = "local";
  const Outcome here = run(t, wav_, local);
  // Without this, two empty optionals would compare equal below and a missing fallback text would
  // pass.
  ASSERT_TRUE(here.text);

  for (const auto& row : rows) {
    fake.answer(row.answer);
    const Outcome o = run(t, wav_, server_settings(fake.url()));
    EXPECT_EQ(o.error, std::nullopt) << row.name;
    EXPECT_EQ(o.text, here.text) << row.name;
    EXPECT_EQ(o.note, FALLBACK_TEXT) << row.name;
  }
  // Slow past its time-out: the take's length plus the base wait, then this computer.
  std::atomic<bool> released{false};
  fake.answer([&](const httplib::Request&, httplib::Response& res) {
    // Waits at most 600 × 50 ms = 30 s, which must exceed the client's time-out, or "too late"
    // would arrive as a valid answer. Setting released ends the wait early.
    for (int i = 0; i < 600 && !released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    res.set_content(R"({"text": "too late"})", "application/json");
  });
  const auto start = std::chrono::steady_clock::now();
  const Outcome slow = run(t, wav_, server_settings(fake.url()));
  released = true;
  EXPECT_EQ(slow.text, here.text);
  EXPECT_EQ(slow.note, FALLBACK_TEXT);
  // deadline_for(0) is the wait for a take of no length, so it is a lower bound here; finishing
  // sooner would mean the fallback did not wait for the time-out.
  EXPECT_GE(std::chrono::steady_clock::now() - start, deadline_for(0));
}

// What the fake receives: the form fields, the language always there, the key only in
// the header; the key never reaches settings.json or the debug log.
TEST_F(SpeechServer, RequestCarriesTheFormAndKeepsTheKeyOutOfFiles) {
  FakeSpeechServer fake;
  // The texts tell which part of the answer is used: segments win over " whole answer ", the
  // second one (no_speech_prob 0.9, avg_logprob -1.5) is dropped, and the first is trimmed to
  // "Kept words."
  fake.answer(json_answer(200, R"({"text": " whole answer ", "segments": [)"
                               R"({"text": " Kept words. ", "no_speech_prob": 0.1, "avg_logprob": -0.2},)"
                               R"({"text": " Thank you.", "no_speech_prob": 0.9, "avg_logprob": -1.5}]})"));
  transcribe::Transcriber t;  // no local model: the server alone
  config::Settings settings = server_settings(fake.url());
  settings["transcription_server_model"] = "Systran/faster-whisper-small";
  const Outcome o = run(t, wav_, settings, "Quillory, Anneliese");
  EXPECT_EQ(o.text, "Kept words.") << "a segment the server judged silence is dropped";
  const httplib::Request req = fake.last();
  EXPECT_EQ(req.get_header_value("Authorization"), "Bearer sk-test-secret");
  EXPECT_EQ(req.get_file_value("model").content, "Systran/faster-whisper-small");
  EXPECT_EQ(req.get_file_value("language").content, "auto") << "an empty language is sent as auto";
  EXPECT_EQ(req.get_file_value("prompt").content, "Quillory, Anneliese");
  EXPECT_EQ(req.get_file_value("response_format").content, "verbose_json");
  const std::string wav = req.get_file_value("file").content;
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(req.get_file_value("file").filename, "take.wav");

  settings["language"] = "de";
  (void)run(t, wav_, settings);
  EXPECT_EQ(fake.last().get_file_value("language").content, "de");
  EXPECT_FALSE(fake.last().has_file("prompt"));

  // A server refusing verbose_json is asked again for json.
  fake.answer([](const httplib::Request& req, httplib::Response& res) {
    if (req.get_file_value("response_format").content == "verbose_json") {
      res.status = 400;
      res.set_content(R"({"error": {"message": "response_format 'verbose_json' is not compatible"}})",
                      "application/json");
    } else {
      res.set_content(R"({"text": "Plain."})", "application/json");
    }
  });
  EXPECT_EQ(run(t, wav_, settings).text, "Plain.");

  fake.answer(json_answer(401, R"({"error": {"message": "Incorrect API key provided"}})"));
  EXPECT_TRUE(run(t, wav_, settings).error);  // logged
  (void)config::save_config(settings);        // no OpenRouter store here: only that key is refused
  // The file must exist, and the log must hold the failure line, for the checks that the key is
  // absent to mean anything.
  ASSERT_TRUE(fs::exists(paths::SETTINGS_PATH()));
  EXPECT_THAT(files::read_file(paths::SETTINGS_PATH()), ::testing::Not(HasSubstr("sk-test-secret")));
  const std::string log = files::read_file(paths::LOG_PATH());
  EXPECT_THAT(log, HasSubstr("[Transcribe] server failed: the server answered 401"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("sk-test-secret")));
}

// The command-line tool sends the same request, the key from the environment, and prints
// the text as a local transcription does.
TEST_F(SpeechServer, CliTranscribesOnTheServer) {
  FakeSpeechServer fake;
  fake.answer(json_answer(200, R"({"text": " From the server. "})"));
  testing::ProcessOptions env;
  // Differs from the fixture's "sk-test-secret", so the header shows which source the tool took
  // its key from.
  env.env["QUILLORY_SERVER_KEY"] = "sk-from-env";
  const auto r = testing::run_process(
      {QUILLORY_CLI_BIN, "transcribe", wav_.string(), "--server", fake.url(), "--language", "auto"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // With no segments in the answer, the top-level text is used, trimmed and closed with one
  // newline.
  EXPECT_EQ(r.out, "From the server.\n");
  EXPECT_EQ(fake.last().get_header_value("Authorization"), "Bearer sk-from-env");
  EXPECT_EQ(fake.last().get_file_value("language").content, "auto");
  EXPECT_EQ(fake.last().get_file_value("model").content, "whisper-1");

  fake.answer(json_answer(401, R"({"error": {"message": "Incorrect API key provided"}})"));
  const auto refused = testing::run_process(
      {QUILLORY_CLI_BIN, "transcribe", wav_.string(), "--server", fake.url(), "--model", "large-v3"}, env);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "quillory-cli transcribe: the server answered 401: Incorrect API key provided\n");
  EXPECT_EQ(fake.last().get_file_value("model").content, "large-v3");
}

// A port nothing listens on now.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // sin_port stays 0, so bind lets the kernel choose a port and getsockname reads it back. Closing
  // the socket frees the port for the server, and ntohs converts it to host byte order.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// whisper.cpp's own server with a generated model on 127.0.0.1: a dictation's audio goes
// through it end to end, and the server's own log shows what it received.
TEST_F(SpeechServer, WhisperCppServerTranscribesTheTake) {
  const fs::path ggml = testing::test_dir() / "server-model.bin";
  // The server loads a single ggml file, so the generated faster-whisper model is converted first,
  // with q8_0 weights.
  speech::WhisperAdapter(testing::generated_model(), speech::WeightType::Q8_0).write_ggml(ggml);
  const int port = free_port();
  const fs::path log = testing::test_dir() / "whisper-server.log";
  testing::ProcessOptions options;
  options.env["GGML_NO_BACKTRACE"] = "1";
  options.timeout_s = 600;
  // The shell is there for the redirections; the arguments after the script become $0 to $3:
  // binary, model, port and log. exec replaces the shell, so kill() reaches the server itself. The
  // inference path matches the one endpoint() builds.
  testing::Child server({"/bin/sh", "-c",
                         std::string("exec \"$0\" -m \"$1\" --host 127.0.0.1 --port $2 -t 1 ") +
                             "--inference-path /v1/audio/transcriptions 2>\"$3\" >/dev/null",
                         WHISPER_SERVER_BIN, ggml.string(), std::to_string(port), log.string()},
                        options);
  httplib::Client health("127.0.0.1", port);
  ASSERT_TRUE(testing::wait_until(
      [&] {
        // The result is empty while nothing listens on the port, so it is tested before the status
        // is read.
        const auto res = health.Get("/health");
        return res && res->status == 200;
      },
      120))
      << testing::read_file(log);

  transcribe::Transcriber t;  // no local model: the server alone
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const Outcome o = run(t, wav_, server_settings(url), "Quillory");
  EXPECT_EQ(o.error, std::nullopt);
  // Random weights give no predictable words, so the check is only that a text came back.
  EXPECT_TRUE(o.text);
  EXPECT_EQ(o.note, std::nullopt);
  // The server decoded the trimmed take whole, and detected the language rather than
  // assuming English.
  const speech::Heard heard =
      speech::listen(speech::read_audio_16k_mono(wav_), false, speech::voice_detector().get());
  const std::string seen = testing::read_file(log);
  EXPECT_THAT(seen, HasSubstr("(" + std::to_string(heard.samples.size()) + " samples"));
  EXPECT_THAT(seen, HasSubstr("lang = auto"));

  config::Settings german = server_settings(url);
  german["language"] = "de";
  EXPECT_EQ(run(t, wav_, german).error, std::nullopt);
  // The earlier request without a language logged "lang = auto", so "lang = de" has to come from
  // this one.
  EXPECT_THAT(testing::read_file(log), HasSubstr("lang = de"));

  // The server gone: with no local model the take fails with the reason (and stays for Retry).
  server.kill();
  const Outcome gone = run(t, wav_, server_settings(url));
  ASSERT_TRUE(gone.error);
  EXPECT_THAT(*gone.error, HasSubstr("could not reach the server"));
}

}  // namespace
}  // namespace quillory::speech_server
