/*
 * Sends a recording to a speech server as one multipart form and turns the answer into plain text
 * or a readable failure. transcribe drives the exchange: it encodes the samples as WAV, scales the
 * time and size limits to the take's length, posts the form, and reads either the error message or
 * the transcript from the reply. request_from builds its input from the settings and the stored
 * key. That key is the one piece of shared state, remembered in the process so the credential
 * store isn't read for each request. The URL helpers at the end tell the user where the audio
 * goes.
 */
#include "core/speech/speech_server.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "core/frame/credentials.h"
#include "core/frame/http.h"
#include "core/frame/log.h"
#include "core/frame/strings.h"
#include "core/frame/workers.h"

namespace quillory::speech_server {

namespace {

constexpr std::string_view PATH = "/audio/transcriptions";
// Bounds only the connection phase, so an unreachable server is given up on well before the longer
// deadline for the answer.
constexpr std::chrono::milliseconds CONNECT_TIMEOUT{5'000};
// A server with a queue or a cold model needs a while before the first word; after that
// about the take's own length (a slower server is better replaced by this computer).
constexpr std::chrono::milliseconds BASE_DEADLINE{15'000};
// verbose_json repeats each word's tokens per segment: generous per second, bounded whole.
constexpr std::size_t BASE_CAP = 1 << 20;
constexpr std::size_t CAP_PER_SECOND = 64 << 10;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// WAV fields are little-endian, so the low byte goes first whatever the machine's own order: 16000
// (0x3E80) is written as 80 3E 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

// The boundary must not occur inside any part, and the audio is arbitrary bytes. The 24 random
// characters, each one of 36, make a match negligible, so the body isn't searched for it.
std::string boundary() {
  static constexpr char ALNUM[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device device;
  std::string b = "----quillory";
  for (int i = 0; i < 24; ++i) b += ALNUM[device() % 36];
  return b;
}

// Each part opens with "--" and the boundary, and the blank line separates its header from the
// value. The closing line break belongs to the next delimiter, not to the value.
std::string form_field(const std::string& b, const std::string& name, const std::string& value) {
  return "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

// The boundary passed in must be the one named in the Content-Type header, or the server can't
// split the body.
std::string multipart(const std::string& b, const std::string& wav, const Request& r,
                      const std::string& response_format) {
  std::string body = "--" + b +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"take.wav\"\r\n"
                     "Content-Type: audio/wav\r\n\r\n";
  body += wav;
  body += "\r\n";
  body += form_field(b, "model", r.model.empty() ? "whisper-1" : r.model);
  body += form_field(b, "language", r.language.empty() ? "auto" : r.language);
  // An absent and an empty prompt are treated alike: the field is left out instead of being sent
  // blank.
  if (r.prompt && !r.prompt->empty()) body += form_field(b, "prompt", *r.prompt);
  body += form_field(b, "response_format", response_format);
  char temperature[32];
  // Out-of-range settings are pulled into 0 to 1 before formatting, so 1.7 is sent as "1.00" and
  // 0.25 as "0.25".
  std::snprintf(temperature, sizeof temperature, "%.2f", std::clamp(r.temperature, 0.0, 1.0));
  body += form_field(b, "temperature", temperature);
  body += "--" + b + "--\r\n";
  return body;
}

// The message of an error answer in the shapes servers use: OpenAI's {"error": {"message"}},
// whisper.cpp's {"error": "…"}, FastAPI's {"detail": "…"} or [{"msg"}], or a short plain text.
std::string error_message(const std::string& body) {
  try {
    const auto j = nlohmann::json::parse(body);
    const auto message_of = [](const nlohmann::json& v) -> std::string {
      if (v.is_string()) return v.get<std::string>();
      if (v.is_object() && v.contains("message") && v["message"].is_string())
        return v["message"].get<std::string>();
      if (v.is_array() && !v.empty() && v[0].is_object() && v[0].contains("msg") && v[0]["msg"].is_string())
        return v[0]["msg"].get<std::string>();
      return "";
    };
    if (j.is_object()) {
      // A key whose value is empty or of another shape doesn't end the search; the next one is
      // tried. The cut at 300 bytes keeps a long server message from swamping the failure text.
      for (const char* key : {"error", "detail", "message"})
        if (j.contains(key))
          if (std::string m = message_of(j[key]); !m.empty()) return m.substr(0, 300);
    }
    // Valid JSON without a known message gives "", so the caller shows just the status. The
    // plain-text path below is reached only when parsing throws.
    return "";
  } catch (const std::exception&) {
  }
  // A short answer in plain text; anything else (an HTML page, binary) is not shown.
  std::string_view s = strings::strip(body);
  if (s.empty() || s.size() > 300 || s.front() == '<' ||
      !std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
    return "";
  return std::string(s);
}

// The text of a json or verbose_json answer. Segments the server judged silence (whisper's
// own rule: likely no speech and a low average log-probability) are left out: a hosted
// model otherwise returns its usual hallucinations for a take's quiet stretches.
Result<std::string> text_of(const std::string& body) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    return Failure{"the server's answer is not JSON (error at byte " + std::to_string(e.byte) + ")"};
  }
  if (!j.is_object()) return Failure{"the server's answer is not a JSON object"};
  if (const auto it = j.find("segments"); it != j.end() && it->is_array()) {
    std::string joined;
    // Tells "all segments were silence" from "no usable segments". In the first case the result is
    // a successful empty text; in the second the top-level "text" is tried.
    bool any = false;
    for (const auto& segment : *it) {
      if (!segment.is_object() || !segment.contains("text") || !segment["text"].is_string()) continue;
      // A missing or non-numeric field reads as 0.0, which fails both silence tests below, so
      // servers that leave these figures out lose no text.
      const auto number = [&segment](const char* key) {
        const auto it = segment.find(key);
        return it != segment.end() && it->is_number() ? it->get<double>() : 0.0;
      };
      const double no_speech = number("no_speech_prob");
      const double logprob = number("avg_logprob");
      any = true;
      // Both conditions must hold: 0.9 with -1.4 is dropped, while 0.9 with -0.3 is kept because
      // the model was confident in the words.
      if (no_speech > 0.6 && logprob < -1.0) continue;
      if (!joined.empty()) joined += ' ';
      joined += strings::strip(segment["text"].get_ref<const std::string&>());
    }
    if (any) return std::string(strings::strip(joined));
  }
  if (const auto it = j.find("text"); it != j.end() && it->is_string())
    return std::string(strings::strip(it->get_ref<const std::string&>()));
  return Failure{"the server's answer has no \"text\""};
}

// Rounds up to whole seconds, so a 17,500 ms deadline reads "18 s".
std::string seconds_text(std::chrono::milliseconds ms) {
  return std::to_string((ms.count() + 999) / 1000) + " s";
}

// A function-local static is built on first use, and the language makes that initialisation
// thread-safe.
KnownKey& known() {
  static KnownKey k;
  return k;
}

}  // namespace

std::string endpoint(const std::string& url) {
  std::string u(strings::strip(url));
  while (!u.empty() && u.back() == '/') u.pop_back();
  if (ends_with(u, PATH)) return u;
  if (ends_with(u, "/v1")) return u + std::string(PATH);
  return u + "/v1" + std::string(PATH);
}

// Writes a 44-byte header followed by two bytes per sample. One second is 16,000 samples, so
// 32,000 data bytes, a RIFF size of 32,036 (the file less its first 8 bytes) and 32,044 bytes in
// all.
std::string wav_bytes(const std::vector<float>& samples) {
  constexpr std::uint32_t RATE = 16000;
  const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out;
  out.reserve(44 + data_size);
  out += "RIFF";
  put_u32(out, 36 + data_size);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);  // PCM
  put_u16(out, 1);  // mono
  put_u32(out, RATE);
  put_u32(out, RATE * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, data_size);
  for (float s : samples) {
    // NaN passes through std::clamp unchanged and has no defined rounding, so non-finite samples
    // become silence.
    const float clamped = std::isfinite(s) ? std::clamp(s, -1.0f, 1.0f) : 0.0f;
    // Scaling by 32767 keeps +1.0 inside the 16-bit range. The step through int16_t gives negative
    // samples their two's complement bits: -1.0 becomes -32767, stored as 01 80.
    put_u16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(clamped * 32767.0f))));
  }
  return out;
}

// A take of 2.5 s gets 15,000 + 2,500 = 17,500 ms; a negative length counts as zero.
std::chrono::milliseconds deadline_for(double seconds) {
  return BASE_DEADLINE + std::chrono::milliseconds(static_cast<long long>(std::max(0.0, seconds) * 1000));
}

// Partial seconds are rounded up: 2.5 s counts as 3, giving 1 MiB + 192 KiB = 1,245,184 bytes.
std::size_t body_cap_for(double seconds) {
  return BASE_CAP + CAP_PER_SECOND * static_cast<std::size_t>(std::ceil(std::max(0.0, seconds)));
}

Result<Answer> transcribe(const std::vector<float>& samples, const Request& r) {
  if (strings::strip(r.url).empty()) return Failure{"no transcription server is set"};
  const double seconds = static_cast<double>(samples.size()) / 16000.0;
  const std::string wav = wav_bytes(samples);
  // Taken before the loop, so the reported time includes a refused first attempt. The WAV is
  // likewise built once and reused.
  const auto start = std::chrono::steady_clock::now();
  std::string format = "verbose_json";
  // Runs at most twice: the single continue needs the format to be verbose_json and changes it to
  // json first. Each attempt has its own full deadline.
  for (;;) {
    const std::string b = boundary();
    http::Request h;
    h.url = endpoint(r.url);
    h.headers = {"Content-Type: multipart/form-data; boundary=" + b, "Accept: application/json"};
    if (!r.key.empty()) h.headers.push_back("Authorization: Bearer " + r.key);
    h.post_body = multipart(b, wav, r, format);
    h.connect_timeout = CONNECT_TIMEOUT;
    h.deadline = deadline_for(seconds);
    h.max_body = body_cap_for(seconds);
    // Checked for both shutdown and the caller's own wish. The callback holds r by reference,
    // which is fine while the caller's request outlives this call.
    h.cancelled = [&r] { return workers::stopping() || (r.cancelled && r.cancelled()); };
    const http::Response reply = http::perform(h);
    switch (reply.fault) {
      case http::Fault::None:
        break;
      case http::Fault::Deadline:
        return Failure{"the server did not answer within " + seconds_text(h.deadline)};
      case http::Fault::TooLarge:
        return Failure{"the server's answer is larger than " + std::to_string(h.max_body >> 20) + " MB"};
      case http::Fault::Cancelled:
        return Failure{"cancelled"};
      default:
        // Whether a connection was made decides the wording, so a wrong address or a stopped
        // server reads differently from a transfer that failed midway.
        return Failure{
            (reply.connected ? "the server's answer broke off: " : "could not reach the server: ") +
            reply.error};
    }
    if (reply.status < 200 || reply.status > 299) {
      const std::string message = error_message(reply.body);
      // A server without verbose_json (some hosted models) is asked again for plain json.
      if (format == "verbose_json" && reply.status == 400 &&
          message.find("response_format") != std::string::npos) {
        format = "json";
        continue;
      }
      return Failure{"the server answered " + std::to_string(reply.status) +
                     (message.empty() ? "" : ": " + message)};
    }
    // An empty transcript is still a success here; only an answer that can't be interpreted fails.
    auto text = text_of(reply.body);
    if (!text) return Failure{text.error()};
    return Answer{std::move(text.value()), std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - start)};
  }
}

// The cancel check is left unset for the caller to fill in. Without with_key the credential store
// isn't touched, which matters where a slow read can't be afforded. A blank model stays blank here
// and becomes "whisper-1" when the form is built.
Request request_from(const config::Settings& settings, const std::optional<std::string>& prompt,
                     bool with_key) {
  const config::View view(settings);
  Request r;
  r.url = view.transcription_server_url();
  r.model = std::string(strings::strip(view.transcription_server_model()));
  r.language = view.language();
  r.temperature = view.temperature();
  r.prompt = prompt;
  if (with_key) r.key = stored_key();
  return r;
}

std::string stored_key() {
  const auto store = credential_store(Secret::TranscriptionServerKey);
  if (auto key = known().get(store)) return *key;
  try {
    std::string key = store->read();
    // Remembered only after a successful read. A failed one returns "" without being recorded, so
    // the next call tries the store again.
    known().set(store, key);
    return key;
  } catch (const std::exception& e) {
    log(tagged("Transcribe", std::string("Could not read the server key: ") + e.what()));
    return "";
  }
}

Status store_key(const std::string& key) {
  const auto store = credential_store(Secret::TranscriptionServerKey);
  // Saving the same key again costs no write to the store.
  if (known().holds(store, key)) return {};
  // Forgotten before the write and set again only after it succeeds. If the write throws, the next
  // stored_key reads what the store really holds instead of trusting either the old or the new
  // value.
  known().set(store, std::nullopt);
  try {
    store->write(key);
  } catch (const std::exception& e) {
    return Failure{std::string("Could not store the server key: ") + e.what()};
  }
  known().set(store, key);
  return {};
}

std::string host_of(const std::string& url) {
  std::string_view u = strings::strip(url);
  const auto scheme = u.find("://");
  if (scheme == std::string_view::npos) return "";
  u.remove_prefix(scheme + 3);
  u = u.substr(0, u.find_first_of("/?#"));
  if (const auto at = u.rfind('@'); at != std::string_view::npos) u.remove_prefix(at + 1);
  // An IPv6 address contains colons itself, so the bracketed form is handled before the cut at the
  // port's colon.
  if (u.starts_with('['))
    return std::string(u.substr(1, u.find(']') == std::string_view::npos ? u.npos : u.find(']') - 1));
  return std::string(u.substr(0, u.find(':')));
}

std::string footer_words(const config::Settings& settings, const std::string& local_words) {
  const config::View view(settings);
  if (view.transcription_backend() != "server") return local_words;
  // Only the host is shown, so a user name or password written into the URL stays out of the
  // window.
  const std::string host = host_of(view.transcription_server_url());
  return "your recordings go to " + (host.empty() ? std::string("a speech server") : host) +
         " to be transcribed";
}

bool plain_http_off_machine(const std::string& url) {
  const std::string lower = strings::lower_ascii(strings::strip(url));
  if (!lower.starts_with("http://")) return false;
  const std::string host = host_of(lower);
  const bool loopback = host == "localhost" || host == "::1" || host.starts_with("127.");
  return !loopback;
}

}  // namespace quillory::speech_server
