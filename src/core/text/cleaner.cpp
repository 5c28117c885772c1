/*
 * Cleans up dictated text, through a language model when one can be used and with local rules
 * otherwise. clean drives it: it picks a backend, builds the system prompt, sends a single chat
 * request and unwraps the answer. The request helpers and both backends report trouble by
 * throwing, and clean turns an exception or an empty answer into basic_cleanup of the original
 * text. basic_cleanup is a chain of passes over UTF-32 text, in which later passes tidy what
 * earlier ones leave behind.
 */
#include "core/text/cleaner.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "core/frame/http.h"
#include "core/frame/log.h"
#include "core/frame/workers.h"
#include "core/text/modes.h"
#include "core/text/profile.h"
#include "core/text/unicode_text.h"

namespace quillory::cleaner {

namespace {

// Kept short because pick_backend may probe Ollama for each text that clean handles, before the
// real request starts.
constexpr long PROBE_TIMEOUT_MS = 2000;

// ---- HTTP -------------------------------------------------------------------------------

// One request; throws std::runtime_error when no whole HTTP answer arrives in time.
http::Response request(const std::string& url, const std::string* body,
                       const std::vector<std::string>& headers, long timeout_ms, std::size_t max_body = 0) {
  http::Request r;
  r.url = url;
  r.headers = headers;
  r.max_body = max_body;
  // A null body leaves post_body unset, which is how the availability probe asks for a page
  // without posting.
  if (body) r.post_body = *body;
  // The same limit covers connecting and the whole exchange.
  r.connect_timeout = r.deadline = std::chrono::milliseconds(timeout_ms);
  // Quit does not wait out a slow writing model.
  r.cancelled = workers::stopping;
  http::Response reply = http::perform(r);
  // Only a failed exchange throws here; an HTTP error status is still a reply, and the callers
  // judge it.
  if (!reply.ok()) throw std::runtime_error(reply.error);
  return reply;
}

// The most bytes an answer of `max_answer` bytes of text takes as JSON: every byte escaped
// as \uXXXX at worst, plus the envelope.
std::size_t body_cap(std::size_t max_answer) { return max_answer * 6 + 64 * 1024; }

// A failed exchange, a status outside 200 to 299 and a body that is not JSON all end as
// std::runtime_error, whose text clean writes to the log.
nlohmann::json post_chat(const std::string& url, const std::string& body, std::vector<std::string> headers,
                         std::size_t max_answer) {
  headers.insert(headers.begin(), "Content-Type: application/json");
  const http::Response reply = request(url, &body, headers, TIMEOUT_S * 1000L, body_cap(max_answer));
  if (reply.status < 200 || reply.status > 299)
    throw std::runtime_error("HTTP status " + std::to_string(reply.status));
  try {
    return nlohmann::json::parse(reply.body);
  } catch (const nlohmann::json::parse_error& e) {
    // Its what() quotes the answer where parsing stopped; the answer stays out of the log.
    throw std::runtime_error("answer is not JSON (error at byte " + std::to_string(e.byte) + ")");
  }
}

// The text at message.content of `holder`, at most `max_answer` bytes.
std::string message_content(const nlohmann::json& holder, std::size_t max_answer) {
  // The type and the key are tested before each access, because operator[] on a const json object
  // has undefined behaviour when the key is absent.
  if (!holder.is_object() || !holder.contains("message"))
    throw std::runtime_error("answer has no \"message\"");
  const auto& message = holder["message"];
  if (!message.is_object() || !message.contains("content") || !message["content"].is_string()) {
    throw std::runtime_error("answer has no \"message\" \"content\" text");
  }
  // body_cap allows for the worst escaping, so an answer with few escapes can fit under it and
  // still hold almost six times max_answer. This bounds the decoded text, and get_ref measures it
  // without a copy.
  if (message["content"].get_ref<const std::string&>().size() > max_answer)
    throw std::runtime_error("answer larger than " + std::to_string(max_answer) + " bytes");
  return text::trim_utf8(message["content"].get<std::string>());
}

// ---- request bodies -----------------------------------------------------------------------

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  const auto escape = [&](unsigned unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0xF];
  };
  out += '"';
  for (char32_t c : text::decode_utf8(s)) {
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\b':
        out += "\\b";
        break;
      case U'\f':
        out += "\\f";
        break;
      default:
        // Only printable ASCII is copied as it is; other characters are escaped, so the output is
        // pure ASCII.
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else if (c > 0xFFFF) {
          // Beyond U+FFFF JSON needs a surrogate pair. For U+1F600, v is 0xF600; its upper bits
          // give 0xD83D and its lower ten bits 0xDE00.
          const unsigned v = static_cast<unsigned>(c) - 0x10000;
          escape(0xD800 + (v >> 10));
          escape(0xDC00 + (v & 0x3FF));
        } else {
          // Undecodable input bytes travel as U+DC80..U+DCFF, a lone surrogate escape.
          escape(static_cast<unsigned>(c));
        }
    }
  }
  out += '"';
}

// Both texts go through append_json_string, so quotes or line breaks in dictated text cannot end
// the JSON string early.
std::string messages_json(std::string_view system, std::string_view user) {
  std::string out = "[{\"role\": \"system\", \"content\": ";
  append_json_string(out, system);
  out += "}, {\"role\": \"user\", \"content\": ";
  append_json_string(out, user);
  out += "}]";
  return out;
}

// ---- basic cleanup ------------------------------------------------------------------------

bool is_blank_or_tab(char32_t c) { return c == U' ' || c == U'\t'; }

// Only the text is folded, so word must be given in folded, lower-case form. The length test first
// keeps s[i + k] inside the text.
bool matches_folded(const std::u32string& s, size_t i, std::u32string_view word) {
  if (i + word.size() > s.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (text::fold(s[i + k]) != word[k]) return false;
  }
  return true;
}

// Length of the filler that starts at i (a word start), or 0.
size_t filler_at(const std::u32string& s, size_t i) {
  // A filler must end where the word ends, which keeps "umbrella" whole although it starts with
  // "um".
  const auto whole = [&](size_t end) { return end == s.size() || !text::is_word_char(s[end]); };
  const auto run = [&](size_t from, char32_t c) {
    while (from < s.size() && text::fold(s[from]) == c) ++from;
    return from;
  };
  const char32_t first = text::fold(s[i]);
  if (first == U'u') {
    // Takes "um", "ummm", "uh" and "uhhh": at least one tail letter, and only one kind of it.
    for (char32_t tail : {U'm', U'h'}) {
      const size_t end = run(i + 1, tail);
      if (end > i + 1 && whole(end)) return end - i;
    }
  }
  // Needs at least one m after "er", so "erm" and "ermm" match, while "er" and "error" stay.
  if (first == U'e' && i + 1 < s.size() && text::fold(s[i + 1]) == U'r') {
    const size_t end = run(i + 2, U'm');
    if (end > i + 2 && whole(end)) return end - i;
  }
  // The phrases match with exactly one space between the words, since this pass runs before runs
  // of blanks are squeezed.
  for (std::u32string_view phrase : {U"you know", U"i mean", U"sort of", U"kind of"}) {
    if (matches_folded(s, i, phrase) && whole(i + phrase.size())) return phrase.size();
  }
  if (matches_folded(s, i, U"like,")) return 5;
  return 0;
}

// Whether the text kept so far ends where a sentence starts: at the start of the text or of a
// line, or after ".", "!" or "?" and white space.
bool at_sentence_start(std::u32string_view kept) {
  size_t k = kept.size();
  bool line_feed = false;
  for (; k > 0 && text::is_space(kept[k - 1]); --k) line_feed = line_feed || kept[k - 1] == U'\n';
  // A line feed in the trailing white space counts as a start whatever stands before it.
  if (k == 0 || line_feed) return true;
  // k < kept.size() demands white space after the mark, so text that stops directly at a full stop
  // does not count.
  return k < kept.size() && (kept[k - 1] == U'.' || kept[k - 1] == U'!' || kept[k - 1] == U'?');
}

// A filler goes with the white space after it. One that opens a sentence ("Um, so we ship.",
// "Fix it. Uh. Right.") also takes the commas, full stops or ellipsis directly after it and
// the white space after those, so no stray mark opens the sentence.
std::u32string remove_fillers(const std::u32string& s) {
  // "Um, so we ship." loses "Um", then the comma and the space, and leaves "so we ship." for
  // capitalise. In "We, um, ship" the filler is inside the sentence, so its comma stays; the
  // result "We, , ship" is left for merge_commas.
  std::u32string out;
  out.reserve(s.size());
  // Consecutive fillers meet the same kept text; the answer is reused, so a long run of white
  // space is walked once.
  size_t checked_size = std::u32string::npos;
  bool opens_sentence = false;
  for (size_t i = 0; i < s.size();) {
    // Looks at the input rather than the kept text, so a filler that has been removed still
    // separates the words around it.
    const bool word_start = i == 0 || !text::is_word_char(s[i - 1]);
    const size_t n = word_start ? filler_at(s, i) : 0;
    if (n == 0) {
      out += s[i++];
      continue;
    }
    i += n;
    // out only grows, so an equal size means the same text and the earlier answer still holds.
    if (checked_size != out.size()) {
      checked_size = out.size();
      opens_sentence = at_sentence_start(out);
    }
    if (opens_sentence) {
      while (i < s.size() && (s[i] == U',' || s[i] == U'.' || s[i] == U'\u2026')) ++i;
    }
    while (i < s.size() && text::is_space(s[i])) ++i;
  }
  return out;
}

// `s` with each run of spaces and tabs replaced by what `keep` makes of it, given the run
// and the character after it (0 at the end of the text).
template <class Keep>
std::u32string rewrite_blank_runs(const std::u32string& s, Keep keep) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (!is_blank_or_tab(s[i])) {
      out += s[i++];
      continue;
    }
    size_t j = i;
    while (j < s.size() && is_blank_or_tab(s[j])) ++j;
    // keep returns a view, either of the run itself or of a literal. Both outlive the append, so
    // no temporary string is needed.
    out += keep(std::u32string_view(s).substr(i, j - i), j < s.size() ? s[j] : U'\0');
    i = j;
  }
  return out;
}

// A single tab stays a tab; two or more blanks of either kind become one space. Line feeds are not
// part of a run.
std::u32string squeeze_blanks(const std::u32string& s) {
  return rewrite_blank_runs(
      s, [](std::u32string_view run, char32_t) { return run.size() >= 2 ? std::u32string_view(U" ") : run; });
}

// Drops runs of spaces and tabs that stand directly before one of `marks`.
std::u32string drop_blanks_before(const std::u32string& s, std::u32string_view marks) {
  // At the end of the text next is 0 and the run stays; basic_cleanup trims it later.
  return rewrite_blank_runs(s, [marks](std::u32string_view run, char32_t next) {
    return next != U'\0' && marks.find(next) != std::u32string_view::npos ? std::u32string_view() : run;
  });
}

// ", ,\n," → ","; the whitespace after the last comma stays.
std::u32string merge_commas(const std::u32string& s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != U',') {
      out += s[i++];
      continue;
    }
    // Remembers the last comma while looking past white space. In "We, , ship" the scan starts at
    // index 2, last becomes 4, and copying resumes at 5, which gives "We, ship".
    size_t last = i;
    for (size_t j = i + 1; j < s.size() && (s[j] == U',' || text::is_space(s[j])); ++j) {
      if (s[j] == U',') last = j;
    }
    out += U',';
    i = last + 1;
  }
  return out;
}

// ",  ." → "."
std::u32string comma_before_stop(const std::u32string& s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == U',') {
      size_t j = i + 1;
      while (j < s.size() && text::is_space(s[j])) ++j;
      // Looks past a single comma only, so merge_commas has to run first. When no stop follows,
      // just the comma is copied and the white space after it survives.
      if (j < s.size() && (s[j] == U'.' || s[j] == U'!' || s[j] == U'?')) {
        out += s[j];
        i = j + 1;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// Changes only a to z, where the capital lies 32 code points lower; accented letters stay as they
// are.
void capitalise(std::u32string& s) {
  const auto lower = [](char32_t c) { return c >= U'a' && c <= U'z'; };
  if (!s.empty() && lower(s[0])) s[0] -= 32;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != U'.' && s[i] != U'!' && s[i] != U'?') continue;
    size_t j = i + 1;
    while (j < s.size() && text::is_space(s[j])) ++j;
    // j > i + 1 requires white space after the mark, so "example.com" keeps its small c.
    if (j > i + 1 && j < s.size() && lower(s[j])) {
      s[j] -= 32;
      i = j;
    }
  }
}

}  // namespace

// ---- backends -------------------------------------------------------------------------------

OllamaBackend::OllamaBackend(std::string url_in, std::string model_in)
    : url(std::move(url_in)), model(std::move(model_in)) {
  while (!url.empty() && url.back() == '/') url.pop_back();
}

// Sends a real request and may block for up to PROBE_TIMEOUT_MS. No answer, a timeout and a status
// other than 200 all mean unavailable.
bool OllamaBackend::available() const {
  try {
    return request(url + "/api/tags", nullptr, {}, PROBE_TIMEOUT_MS).status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

std::string OllamaBackend::complete(std::string_view system, std::string_view user,
                                    std::size_t max_answer) const {
  const auto answer =
      post_chat(url + "/api/chat", detail::chat_body_ollama(model, system, user), {}, max_answer);
  // Ollama puts "message" at the top level of the answer, so the whole document is the holder.
  return message_content(answer, max_answer);
}

OpenRouterBackend::OpenRouterBackend(std::string api_key_in, std::string model_in)
    : api_key(std::move(api_key_in)), model(std::move(model_in)) {}

// Tests only that a key is set and sends nothing. A key the service refuses shows up in complete,
// and clean then falls back to the local rules.
bool OpenRouterBackend::available() const { return !text::is_blank(api_key); }

std::string OpenRouterBackend::complete(std::string_view system, std::string_view user,
                                        std::size_t max_answer) const {
  const char* override_url = std::getenv("QUILLORY_OPENROUTER_URL");
  // A variable that is set but empty counts as unset. Trailing slashes are cut below so that
  // joining the path does not double them.
  std::string base = override_url && *override_url ? override_url : std::string(OPENROUTER_URL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  const auto answer =
      post_chat(base + "/api/v1/chat/completions", detail::chat_body_openrouter(model, system, user),
                {"Authorization: Bearer " + api_key}, max_answer);
  // choices must be a non-empty array before [0] is read. The first choice has the same message
  // and content shape as Ollama's answer, so message_content serves both.
  if (!answer.is_object() || !answer.contains("choices") || !answer["choices"].is_array() ||
      answer["choices"].empty()) {
    throw std::runtime_error("answer has no \"choices\"");
  }
  return message_content(answer["choices"][0], max_answer);
}

bool available(const Backend& backend) {
  return std::visit([](const auto& b) { return b.available(); }, backend);
}

// The limit grows with the input, and the floor leaves room for an answer to a very short one.
std::size_t answer_cap(std::string_view input) {
  return std::max(ANSWER_FLOOR_BYTES, input.size() * ANSWER_PER_INPUT_BYTE);
}

std::string complete(const Backend& backend, std::string_view system, std::string_view user,
                     std::size_t max_answer) {
  return std::visit([&](const auto& b) { return b.complete(system, user, max_answer); }, backend);
}

// Building both backends sends no request; only available() may. Without a usable backend the name
// is "off", whether that was chosen or the probe failed.
std::pair<std::optional<Backend>, std::string> pick_backend(const config::Settings& settings_map) {
  const config::View settings(settings_map);
  const std::string choice = settings.cleaner_backend();
  OllamaBackend ollama(settings.ollama_url(), settings.ollama_model());
  OpenRouterBackend openrouter(settings.openrouter_api_key(), settings.openrouter_model());
  if (choice == "off") return {std::nullopt, "off"};
  // A backend chosen by name is not replaced by the other one when it is unavailable.
  if (choice == "ollama") {
    if (ollama.available()) return {Backend(std::move(ollama)), "ollama"};
    return {std::nullopt, "off"};
  }
  if (choice == "openrouter") {
    if (openrouter.available()) return {Backend(std::move(openrouter)), "openrouter"};
    return {std::nullopt, "off"};
  }
  // Any other value means automatic choice: Ollama first, then OpenRouter if a key is set. With
  // Ollama unreachable, the probe's wait comes before the second test.
  if (ollama.available()) return {Backend(std::move(ollama)), "ollama"};
  if (openrouter.available()) return {Backend(std::move(openrouter)), "openrouter"};
  return {std::nullopt, "off"};
}

// The parts follow a fixed order, separated by blank lines: base rules, mode, intensity, voice
// profile. A mode without an entry adds nothing.
std::string build_prompt(const config::Settings& settings_map) {
  const config::View settings(settings_map);
  const std::string mode = settings.mode();
  const std::string intensity = settings.intensity();
  std::string prompt(modes::BASE_RULES);
  if (const auto fragment = modes::find_prompt(modes::MODE_PROMPTS, mode))
    prompt += "\n\n" + std::string(*fragment);
  auto level = modes::find_prompt(modes::INTENSITY_PROMPTS, intensity);
  // An unknown intensity uses the "Polish" text. That entry must exist in the table, because level
  // is dereferenced without another test.
  if (!level) level = modes::find_prompt(modes::INTENSITY_PROMPTS, "Polish");
  prompt += "\n\n" + std::string(*level);
  // Compares the setting itself, so an unknown intensity that fell back to "Polish" still gets the
  // voice profile.
  if (settings.voice_profile_enabled() && intensity != "Preserve") {
    if (const auto profile = profile::load_profile(); profile && profile->size() > 0) {
      const std::string rendered = profile::render_for_prompt(*profile);
      if (!rendered.empty()) prompt += "\n\n" + rendered;
    }
  }
  return prompt;
}

// The second value says what produced the text: "none" for blank input, "raw" for untouched text,
// "basic" for the local rules, or the backend's name.
std::pair<std::string, std::string> clean(std::string_view text, const config::Settings& settings) {
  if (text::is_blank(text)) return {std::string(text), "none"};
  if (config::View(settings).mode() == "Raw Capture") return {std::string(text), "raw"};
  auto [backend, name] = pick_backend(settings);
  if (!backend) return {basic_cleanup(text), "basic"};
  const std::string system = build_prompt(settings);
  const std::string user = "Dictated text:\n\n" + std::string(text);
  try {
    // The cap is measured on the dictated text alone, without the prompt.
    std::string result = detail::strip_wrapping(complete(*backend, system, user, answer_cap(text)));
    // An answer that is empty once unwrapped counts as a failure, so dictated text is not replaced
    // by nothing.
    if (result.empty()) return {basic_cleanup(text), "basic"};
    return {std::move(result), name};
  } catch (const std::exception& e) {
    log(tagged("Cleaner", name + " failed: " + e.what()));
    return {basic_cleanup(text), "basic"};
  } catch (...) {
    log(tagged("Cleaner", name + " failed: unknown error"));
    return {basic_cleanup(text), "basic"};
  }
}

// The order matters. "we ship, uh, you know." becomes "we ship, , ." without its fillers, "we
// ship,,." without blanks before marks, "we ship,." with the commas merged, then "we ship." and at
// last "We ship." With comma_before_stop ahead of merge_commas, one comma would remain before the
// full stop.
std::string basic_cleanup(std::string_view text_in) {
  std::u32string s = remove_fillers(text::decode_utf8(text_in));
  s = squeeze_blanks(s);
  s = drop_blanks_before(s, U".,!?;:");
  s = merge_commas(s);
  s = comma_before_stop(s);
  s = drop_blanks_before(s, U"\n");
  capitalise(s);
  return text::encode_utf8(text::trim(s));
}

namespace detail {

// Removes one code fence and then one pair of double quotes around the answer: "```text\nHi.\n```"
// becomes "Hi."
std::string strip_wrapping(std::string_view answer) {
  std::string s = text::trim_utf8(answer);
  if (s.size() >= 3 && s.starts_with("```") && s.ends_with("```")) {
    size_t start = 3;
    while (start < s.size() && s[start] >= 'a' && s[start] <= 'z') ++start;
    if (start < s.size() && s[start] == '\n') ++start;
    s.erase(0, start);
    // Tested again after the erase, because for an answer of just three backticks the opening and
    // closing fence are the same characters and nothing is left to cut.
    if (s.ends_with("```")) {
      s.resize(s.size() - 3);
      if (s.ends_with('\n')) s.pop_back();
    }
  }
  // The size test keeps a lone quotation mark from being taken as both ends of a pair.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return text::trim_utf8(s);
}

std::string chat_body_ollama(std::string_view model, std::string_view system, std::string_view user) {
  std::string out = "{\"model\": ";
  append_json_string(out, model);
  out += ", \"messages\": " + messages_json(system, user);
  // Ollama streams its answer in pieces unless told otherwise, and post_chat parses the body as
  // one JSON document. The temperature goes inside "options" here, but at the top level for
  // OpenRouter.
  out += ", \"stream\": false, \"options\": {\"temperature\": 0.2}}";
  return out;
}

std::string chat_body_openrouter(std::string_view model, std::string_view system, std::string_view user) {
  std::string out = "{\"model\": ";
  append_json_string(out, model);
  out += ", \"messages\": " + messages_json(system, user);
  out += ", \"temperature\": 0.2}";
  return out;
}

}  // namespace detail

}  // namespace quillory::cleaner
