#pragma once
// Transcription on another machine: one request to an OpenAI-compatible speech server
// (whisper.cpp's server started with --inference-path /v1/audio/transcriptions, speaches,
// the OpenAI API), and the server's key in the credential store.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/frame/config.h"
#include "core/frame/result.h"

namespace quillory::speech_server {

// The status line when a server failed and this computer's engine took over.
inline constexpr const char* FALLBACK_TEXT = "Server unavailable — transcribed on this computer";

struct Request {
  std::string url;  // as the writer set it (base, ".../v1" or the full endpoint)
  std::string model = "whisper-1";
  std::string key;       // "" sends no Authorization header
  std::string language;  // "" sends "auto": whisper.cpp's server otherwise assumes English
  std::optional<std::string> prompt;
  double temperature = 0.0;
  std::function<bool()> cancelled;  // besides quit
};

// What came back, with the time the exchange took (upload, the server's work, download).
struct Answer {
  std::string text;
  std::chrono::milliseconds elapsed{0};
};

// The endpoint for a URL: kept when it already ends in "/audio/transcriptions", else
// "/audio/transcriptions" after a trailing "/v1", else "/v1/audio/transcriptions".
std::string endpoint(const std::string& url);

// 16 kHz mono samples as a 16-bit PCM WAV file's bytes.
std::string wav_bytes(const std::vector<float>& samples);

// How long a take of `seconds` may wait for its answer, and the most bytes its answer may take.
std::chrono::milliseconds deadline_for(double seconds);
std::size_t body_cap_for(double seconds);

// Uploads the samples and reads the text (verbose_json, segments the server itself judged
// silent dropped; json when the server refuses verbose_json). Worker thread; never throws:
// the failure says what went wrong in the writer's words, without the key.
Result<Answer> transcribe(const std::vector<float>& samples, const Request& request);

// A request from the settings (url, model, language, temperature), `prompt`, and with
// `with_key` the stored key.
Request request_from(const config::Settings& settings, const std::optional<std::string>& prompt,
                     bool with_key = true);

// The key for the server: the credential store's entry, read once and then remembered ("" when
// none; on a store that cannot be read, "" and a "[Transcribe]" line). Any thread but the
// UI thread: the store may take seconds.
std::string stored_key();
// Replaces the stored key ("" removes it). Any thread but the UI thread.
Status store_key(const std::string& key);

// True for an http:// URL whose host is not a loopback address: audio would cross the
// network unencrypted.
bool plain_http_off_machine(const std::string& url);
// The main window footer's words after "Quillory v0.1.0 · ": `local_words` unless the
// backend is a server, then where the recordings go.
std::string footer_words(const config::Settings& settings, const std::string& local_words);
// The host part of a URL ("" when there is none).
std::string host_of(const std::string& url);

}  // namespace quillory::speech_server
