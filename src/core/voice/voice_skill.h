#pragma once
// Create My Voice: measured statistics of the writer's spoken samples, and the skill file
// built from them by the writing model chosen for Clean Draft, or by a fixed template.
// Everything here is safe on any thread and keeps no state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/frame/config.h"

namespace quillory::voice_skill {

// The voice statistics record. Counts are whole numbers; the three rates are rounded to
// one decimal, the two percentages to whole numbers, both half to even.
struct VoiceStats {
  int64_t word_count = 0;
  int64_t sentence_count = 0;
  double avg_sentence_words = 0;
  int64_t short_sentences_pct = 0;             // sentences of 8 words or fewer
  int64_t long_sentences_pct = 0;              // sentences of 25 words or more
  std::vector<std::string> signature_words;    // up to 12
  std::vector<std::string> signature_phrases;  // up to 8 two-word, then up to 5 three-word
  double contractions_per_100_words = 0;
  double questions_per_100_sentences = 0;

  bool operator==(const VoiceStats&) const = default;
};

// The statistics of a sample text (any bytes; invalid UTF-8 is tolerated). Never fails.
VoiceStats analyze_stats(std::string_view text);

// The record as a JSON object with its nine fields in order ("stats --json", the window).
void to_json(nlohmann::ordered_json& json, const VoiceStats& stats);

// (skill file, source): the writing model's answer when it is a skill file ("ollama" or
// "openrouter"), else the template ("template"). Blocks for the model request (up to the
// Clean Draft time-out). A failing model is logged as "[VoiceSkill] …" and never leaves;
// a settings value of the wrong type does (std::runtime_error from cleaner::pick_backend).
// The longest skill file taken from a writing model; a longer answer is a failed one.
inline constexpr std::size_t SKILL_ANSWER_MAX_BYTES = 256 * 1024;

std::pair<std::string, std::string> build_skill(std::string_view samples, const config::Settings& settings);

namespace detail {

inline constexpr std::array<std::string_view, 90> STOPWORDS{
    "the",   "a",     "an",     "and",   "or",   "but", "so",   "of",   "to",    "in",
    "on",    "at",    "for",    "with",  "is",   "are", "was",  "were", "be",    "been",
    "being", "it",    "its",    "it's",  "i",    "i'm", "my",   "me",   "we",    "our",
    "you",   "your",  "they",   "their", "he",   "she", "this", "that", "these", "those",
    "there", "here",  "have",   "has",   "had",  "do",  "does", "did",  "can",   "could",
    "will",  "would", "should", "just",  "not",  "no",  "as",   "if",   "then",  "than",
    "from",  "by",    "about",  "into",  "out",  "up",  "down", "what", "when",  "where",
    "who",   "how",   "why",    "all",   "some", "any", "more", "most", "other", "really",
    "very",  "know",  "think",  "going", "get",  "got", "like", "yeah", "um",    "uh"};

// The system prompt of the skill request: 43 lines, 1,449 characters.
extern const std::string LLM_SYSTEM;

// The five-line stats block, without a final line feed.
std::string stats_block(const VoiceStats& stats);

// The template skill file for the samples and their statistics; ends with a line feed.
std::string template_skill(std::string_view samples, const VoiceStats& stats);

// `value` to `decimals` places, half to even on the exact binary value, written with
// exactly that many decimals and "." whatever the C locale says ("12.2", "38").
std::string fixed(double value, int decimals);

}  // namespace detail

}  // namespace quillory::voice_skill
