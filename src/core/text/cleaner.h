#pragma once
// Clean Draft: the markdown draft rewritten by a writing model (a local Ollama server or
// OpenRouter with the writer's own key) or, when none can be used, by a deterministic
// basic cleanup. A dictation always gets a text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/frame/config.h"

namespace quillory::cleaner {

// Time-out of every chat request, in seconds. The Ollama probe gives up after 2 s.
inline constexpr int TIMEOUT_S = 60;

// The longest answer taken from a writing model, in bytes of text; a longer one is a failed
// answer. Clean Draft allows a generous multiple of the dictated text with a floor.
inline constexpr std::size_t ANSWER_FLOOR_BYTES = 64 * 1024;
inline constexpr std::size_t ANSWER_PER_INPUT_BYTE = 8;
std::size_t answer_cap(std::string_view input);

// OpenRouter's address. The environment variable QUILLORY_OPENROUTER_URL replaces it; it
// exists for the tests' loopback servers and is read by OpenRouterBackend alone.
inline constexpr std::string_view OPENROUTER_URL = "https://openrouter.ai";

class OllamaBackend {
 public:
  OllamaBackend(std::string url, std::string model);  // trailing "/" removed from url
  // GET {url}/api/tags answers 200 within 2 s.
  bool available() const;
  // POST {url}/api/chat; the answer's message.content, trimmed. Throws std::runtime_error
  // on any failure (connection, time-out, HTTP status, malformed answer, an answer longer
  // than `max_answer` bytes, of which no more than a JSON-escaped form is read).
  std::string complete(std::string_view system, std::string_view user, std::size_t max_answer) const;

  std::string url;
  std::string model;
};

class OpenRouterBackend {
 public:
  OpenRouterBackend(std::string api_key, std::string model);
  // The key is not blank; no request is made.
  bool available() const;
  // POST /api/v1/chat/completions with the key as a bearer token; choices[0].message.content,
  // trimmed. Throws std::runtime_error on any failure (as Ollama's); the message never holds the key.
  std::string complete(std::string_view system, std::string_view user, std::size_t max_answer) const;

  std::string api_key;
  std::string model;
};

using Backend = std::variant<OllamaBackend, OpenRouterBackend>;

bool available(const Backend& backend);
std::string complete(const Backend& backend, std::string_view system, std::string_view user,
                     std::size_t max_answer);

// The backend that the settings choose and that is usable now, with its name ("ollama",
// "openrouter"), or (nothing, "off"). "auto" tries Ollama (probing it), then OpenRouter;
// an explicit choice never falls over to the other. Settings are read through
// config::View: a value that is not a text gives its default, with a "[Config]" line.
std::pair<std::optional<Backend>, std::string> pick_backend(const config::Settings& settings);

// The system prompt: base rules, mode, intensity and (when enabled and not "Preserve")
// the voice profile, separated by blank lines. Reads voice-profile.yaml when it needs it.
std::string build_prompt(const config::Settings& settings);

// (cleaned text, backend name): "ollama"/"openrouter" (the model's answer), "basic",
// "raw" (mode "Raw Capture") or "none" (blank text). A failing model is logged as
// "[Cleaner] {name} failed: {e}" and replaced by the basic cleanup. Odd settings values
// fall back to their defaults (see pick_backend), so a text always comes back.
std::pair<std::string, std::string> clean(std::string_view text, const config::Settings& settings);

// Fillers out, spacing and punctuation tidied, sentence starts capitalised.
std::string basic_cleanup(std::string_view text);

namespace detail {
// The model's answer without a code fence or enclosing double quotes, trimmed.
std::string strip_wrapping(std::string_view answer);
// JSON with ", " and ": " separators and every character outside printable ASCII escaped
// as \uXXXX, as the chat request bodies are sent.
std::string chat_body_ollama(std::string_view model, std::string_view system, std::string_view user);
std::string chat_body_openrouter(std::string_view model, std::string_view system, std::string_view user);
}  // namespace detail

}  // namespace quillory::cleaner
