/*
 * Turns transcripts of a writer's speech into a Markdown skill file that teaches a model to write
 * the same way. build_skill first has analyze_stats measure the samples, then sends the figures
 * and a capped stretch of the samples to the backend picked from the settings. An answer that does
 * not look like a skill file, or an exception from the call, leads to template_skill, which needs
 * no model and uses the same stats. Both routes draw on HEAD and stats_block for the frontmatter
 * and the figures. Word counts rest on ASCII letters and apostrophes, while contractions are
 * searched with Unicode word characters.
 */
#include "core/voice/voice_skill.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "core/frame/log.h"
#include "core/text/cleaner.h"
#include "core/text/unicode_text.h"

namespace quillory::voice_skill {

namespace {

// The frontmatter and title that open every skill file: the model is shown them, the
// template starts with them.
constexpr std::string_view HEAD =
    "---\n"
    "name: my-writing-voice\n"
    "description: Write anything in this writer's authentic voice - articles, notes, replies, emails. "
    "Use whenever drafting or editing text meant to sound like them.\n"
    "---\n"
    "\n"
    "# My Writing Voice\n";

}  // namespace

namespace detail {

// HEAD is spliced in as the shape to copy, and looks_like_skill checks the answer for its first
// marks, the opening dashes and "name:". If the frontmatter changes, that check has to follow, or
// good answers fall back to the template.
const std::string LLM_SYSTEM =
    "You are a writing-voice analyst. You receive transcripts of a writer SPEAKING\n"
    "naturally. Produce a complete Claude skill file that teaches an AI to write\n"
    "in this writer's exact voice.\n"
    "\n"
    "Apply ZaZED x VeRO:\n"
    "- Deconstruction: break the voice into components (rhythm, tone, vocabulary,\n"
    "  openings, transitions, humor, directness).\n"
    "- Selection: identify the vital 20% of markers that produce 80% of the voice.\n"
    "- Sequencing: order the rules by when they apply while writing (opening ->\n"
    "  argument -> transitions -> closing).\n"
    "- Stakes: name exactly what BREAKS this voice (patterns to never use).\n"
    "- Compression: end with a one-glance cheat sheet of at most 10 rules.\n"
    "- Frequency: use the measured stats you are given; quote the writer's real\n"
    "  words and phrases as examples.\n"
    "- Encoding: make each rule memorable and testable, not vague.\n"
    "\n"
    "Output ONLY the skill file content, starting with the --- frontmatter.\n"
    "Use exactly this shape:\n"
    "\n" +
    std::string(HEAD) +
    "\n"
    "## Deconstruction \u2014 the components\n"
    "...\n"
    "\n"
    "## Selection \u2014 the vital few\n"
    "...\n"
    "\n"
    "## Sequencing \u2014 apply in this order\n"
    "...\n"
    "\n"
    "## Stakes \u2014 what breaks this voice\n"
    "...\n"
    "\n"
    "## Compression \u2014 the cheat sheet\n"
    "...\n"
    "\n"
    "Ground every rule in the actual samples. Never invent traits the samples\n"
    "don't show. No commentary outside the file.";

}  // namespace detail

namespace {

using detail::fixed;

constexpr size_t SIGNATURE_WORDS = 12;
constexpr size_t RANKED = 40;  // bigrams and trigrams looked at, before any filter
constexpr size_t BIGRAM_PHRASES = 8;
constexpr size_t TRIGRAM_PHRASES = 5;
// Up to 8 bigrams and 5 trigrams are kept, but stats_block prints 10 of these 13, so after 8
// bigrams there is room for two trigrams; to_json carries them all.
constexpr size_t BLOCK_PHRASES = 10;
// This and the next two limits count code points, not bytes, so a cut cannot split a UTF-8
// character.
constexpr size_t REQUEST_CHARS = 12000;
constexpr size_t EXCERPT_CHARS = 4000;
constexpr size_t NAME_WITHIN = 200;

// The set is built on the first call and compares exact bytes; analyze_stats passes words already
// lower-cased. It holds views, so the text behind STOPWORDS must stay alive.
bool is_stopword(std::string_view word) {
  static const std::unordered_set<std::string_view> set(detail::STOPWORDS.begin(), detail::STOPWORDS.end());
  return set.contains(word);
}

// A word is a run of ASCII letters and straight apostrophes; everything else separates.
bool is_word_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '\''; }

// Hands each a view into text, to be copied if it must outlive it. "it's 5pm" gives "it's" and
// "pm": digits and accented letters end a word.
template <class Each>
void for_each_word(std::u32string_view text, Each each) {
  for (size_t i = 0; i < text.size();) {
    if (!is_word_letter(text[i])) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < text.size() && is_word_letter(text[i])) ++i;
    each(text.substr(start, i - start));
  }
}

// Distinct items with their counts, in order of first occurrence.
class Tally {
 public:
  void add(std::string item) {
    // try_emplace moves from item when it is new, so the text is read back from it->first. The
    // stored number is the item's position in items_; a new one enters with count 0 before the
    // shared increment.
    const auto [it, fresh] = index_.try_emplace(std::move(item), items_.size());
    if (fresh) items_.push_back({it->first, 0});
    ++items_[it->second].second;
  }

  // The first `n` items by count, highest first; equal counts in order of first occurrence.
  std::vector<std::pair<std::string, size_t>> top(size_t n) const {
    std::vector<size_t> order(items_.size());
    std::iota(order.begin(), order.end(), size_t{0});
    n = std::min(n, order.size());
    // Sorts positions, not the items. partial_sort is not stable, so equal counts are settled by
    // position: a 2, b 3, c 2 with n = 2 gives b, a.
    std::partial_sort(
        order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), order.end(), [&](size_t a, size_t b) {
          return items_[a].second != items_[b].second ? items_[a].second > items_[b].second : a < b;
        });
    std::vector<std::pair<std::string, size_t>> out;
    out.reserve(n);
    for (size_t k = 0; k < n; ++k) out.push_back(items_[order[k]]);
    return out;
  }

 private:
  std::unordered_map<std::string, size_t> index_;
  std::vector<std::pair<std::string, size_t>> items_;
};

// Per sentence (split at runs of ".", "!", "?", trimmed, empty ones dropped), its word count.
std::vector<int64_t> sentence_lengths(std::u32string_view text) {
  std::vector<int64_t> lengths;
  const auto is_end = [](char32_t c) { return c == '.' || c == '!' || c == '?'; };
  // Text after the last mark is a sentence too. "It cost 3.5 euros." splits at each point into "It
  // cost 3" (2 words) and "5 euros" (1), and a sentence of digits alone counts with 0 words.
  for (size_t i = 0; i <= text.size();) {
    size_t end = i;
    while (end < text.size() && !is_end(text[end])) ++end;
    const std::u32string_view sentence = text::trim(text.substr(i, end - i));
    if (!sentence.empty()) {
      int64_t words = 0;
      for_each_word(sentence, [&](std::u32string_view) { ++words; });
      lengths.push_back(words);
    }
    if (end == text.size()) break;
    while (end < text.size() && is_end(text[end])) ++end;
    i = end;
  }
  return lengths;
}

// Matches of "\b\w+'(?:s|t|re|ve|ll|d|m)\b", left to right without overlap, where a word
// character is a Unicode letter, a digit or "_".
int64_t count_contractions(std::u32string_view text) {
  // Lower-case, so the text must be lower-cased first, as analyze_stats does.
  static constexpr std::u32string_view ENDINGS[] = {U"s", U"t", U"re", U"ve", U"ll", U"d", U"m"};
  const auto word_at = [&](size_t k) { return k < text.size() && text::is_word_char(text[k]); };
  int64_t count = 0;
  for (size_t i = 0; i < text.size();) {
    if (!word_at(i) || (i > 0 && word_at(i - 1))) {
      ++i;
      continue;
    }
    size_t run_end = i;
    while (word_at(run_end)) ++run_end;
    // Goes on from the apostrophe, not past the whole word: in "o'clock" no ending fits, and
    // "clock" is then tried as a run of its own.
    i = run_end;
    if (run_end >= text.size() || text[run_end] != U'\'') continue;
    const std::u32string_view rest = text.substr(run_end + 1);
    for (const auto ending : ENDINGS) {
      // The ending has to stop at a word boundary: "they're" counts, but in "o'malley" the "m" is
      // followed by a word character. Possessives such as "anna's" count as well.
      if (rest.starts_with(ending) && !word_at(run_end + 1 + ending.size())) {
        ++count;
        i = run_end + 1 + ending.size();
        break;
      }
    }
  }
  return count;
}

// Rounds through text so the number in the JSON equals the one stats_block prints. Exact ties go
// to the even digit: 12.25 becomes 12.2.
double rounded(double value, int decimals) {
  const std::string digits = fixed(value, decimals);
  double out = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return out;
}

// Same tie rule: one sentence in eight is 12.5 percent and gives 12, while three in eight, 37.5,
// give 38.
int64_t rounded_whole(double value) {
  const std::string digits = fixed(value, 0);
  int64_t out = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return out;
}

std::string joined(const std::vector<std::string>& items, size_t limit, bool quoted) {
  std::string out;
  for (size_t k = 0; k < items.size() && k < limit; ++k) {
    if (k > 0) out += ", ";
    out += quoted ? "\"" + items[k] + "\"" : items[k];
  }
  return out;
}

// The first `n` characters of a text.
std::string first_chars(std::u32string_view text, size_t n) { return text::encode_utf8(text.substr(0, n)); }

// The model wrote a skill file: frontmatter first, a name within the first 200 characters.
bool looks_like_skill(std::string_view answer) {
  // The dashes must be the very first bytes, so build_skill trims the answer beforehand; one
  // wrapped in a code fence or led by a remark is turned down.
  if (!answer.starts_with("---")) return false;
  return first_chars(text::decode_utf8(answer), NAME_WITHIN).find("name:") != std::string::npos;
}

}  // namespace

VoiceStats analyze_stats(std::string_view input) {
  const std::u32string text = text::decode_utf8(input);
  const std::u32string lowered = text::lower(text);

  std::vector<std::string> words;
  for_each_word(lowered, [&](std::u32string_view w) { words.push_back(text::encode_utf8(w)); });

  std::vector<int64_t> lengths = sentence_lengths(text);
  const auto sentence_count = static_cast<int64_t>(lengths.size());
  // With no sentence at all, a single 0 stands in so the average has an entry to divide by.
  // sentence_count was taken before and stays 0; the average is then 0 and short_sentences_pct
  // 100, as 0 words is within the short limit.
  if (lengths.empty()) lengths.push_back(0);

  Tally content, bigrams, trigrams;
  // Pairs and triples run across sentence ends, because words is one flat list. i + 1 is compared
  // with the size, as size() - 1 would wrap round on an empty list.
  for (size_t i = 0; i < words.size(); ++i) {
    // Words are ASCII by now, so size() counts characters: a signature word has at least three and
    // is no stop word.
    if (words[i].size() > 2 && !is_stopword(words[i])) content.add(words[i]);
    if (i + 1 < words.size()) bigrams.add(words[i] + ' ' + words[i + 1]);
    if (i + 2 < words.size()) trigrams.add(words[i] + ' ' + words[i + 1] + ' ' + words[i + 2]);
  }

  VoiceStats stats;
  stats.word_count = static_cast<int64_t>(words.size());
  stats.sentence_count = sentence_count;

  const double entries = static_cast<double>(lengths.size());
  const double sentences = static_cast<double>(std::max<int64_t>(1, sentence_count));
  const auto how_many = [&](auto keep) {
    return static_cast<double>(std::count_if(lengths.begin(), lengths.end(), keep));
  };
  stats.avg_sentence_words =
      rounded(static_cast<double>(std::accumulate(lengths.begin(), lengths.end(), int64_t{0})) / entries, 1);
  // Both limits are inclusive, and sentences of 9 to 24 words fall in neither group: lengths 5, 10
  // and 30 give 33 and 33.
  stats.short_sentences_pct = rounded_whole(100.0 * how_many([](int64_t n) { return n <= 8; }) / sentences);
  stats.long_sentences_pct = rounded_whole(100.0 * how_many([](int64_t n) { return n >= 25; }) / sentences);

  for (auto& [word, count] : content.top(SIGNATURE_WORDS)) stats.signature_words.push_back(std::move(word));

  size_t kept = 0;
  // The list is cut to 40 before filtering, so a phrase ranked below that is not seen even if
  // fewer than 8 are kept. A bigram needs 3 uses and a word that is not a stop word; a trigram
  // needs just 2 uses.
  for (auto& [phrase, count] : bigrams.top(RANKED)) {
    if (kept == BIGRAM_PHRASES) break;
    const size_t space = phrase.find(' ');
    const bool has_content = !is_stopword(std::string_view(phrase).substr(0, space)) ||
                             !is_stopword(std::string_view(phrase).substr(space + 1));
    if (count >= 3 && has_content) {
      stats.signature_phrases.push_back(std::move(phrase));
      ++kept;
    }
  }
  kept = 0;
  for (auto& [phrase, count] : trigrams.top(RANKED)) {
    if (kept == TRIGRAM_PHRASES) break;
    if (count >= 2) {
      stats.signature_phrases.push_back(std::move(phrase));
      ++kept;
    }
  }

  const double words_or_one = static_cast<double>(std::max<int64_t>(1, stats.word_count));
  stats.contractions_per_100_words =
      rounded(100.0 * static_cast<double>(count_contractions(lowered)) / words_or_one, 1);
  const auto questions = std::count(input.begin(), input.end(), '?');
  stats.questions_per_100_sentences = rounded(100.0 * static_cast<double>(questions) / sentences, 1);
  return stats;
}

// ordered_json keeps the keys in the order written here, where plain json would sort them.
void to_json(nlohmann::ordered_json& json, const VoiceStats& stats) {
  json = nlohmann::ordered_json{{"word_count", stats.word_count},
                                {"sentence_count", stats.sentence_count},
                                {"avg_sentence_words", stats.avg_sentence_words},
                                {"short_sentences_pct", stats.short_sentences_pct},
                                {"long_sentences_pct", stats.long_sentences_pct},
                                {"signature_words", stats.signature_words},
                                {"signature_phrases", stats.signature_phrases},
                                {"contractions_per_100_words", stats.contractions_per_100_words},
                                {"questions_per_100_sentences", stats.questions_per_100_sentences}};
}

// Returns the skill file and who wrote it: the backend's name or "template". Exceptions from the
// backend call are logged and swallowed, so the caller still gets a file. The stats cover the
// whole samples, even where the request carries just their first 12000 characters.
std::pair<std::string, std::string> build_skill(std::string_view samples, const config::Settings& settings) {
  const VoiceStats stats = analyze_stats(samples);
  const auto [backend, name] = cleaner::pick_backend(settings);
  if (backend) {
    try {
      const std::u32string decoded = text::decode_utf8(samples);
      const std::string user = "Measured stats (use these in the Frequency layer):\n" +
                               detail::stats_block(stats) + "\n\nSpoken samples:\n\n" +
                               first_chars(text::trim(decoded), REQUEST_CHARS);
      std::string answer =
          text::trim_utf8(cleaner::complete(*backend, detail::LLM_SYSTEM, user, SKILL_ANSWER_MAX_BYTES));
      if (looks_like_skill(answer)) return {std::move(answer), name};
      log(tagged("VoiceSkill", name + " returned unexpected shape; using template"));
    } catch (const std::exception& e) {
      log(tagged("VoiceSkill", name + " failed: " + e.what()));
    } catch (...) {
      log(tagged("VoiceSkill", name + " failed: unknown error"));
    }
  }
  return {detail::template_skill(samples, stats), "template"};
}

namespace detail {

std::string fixed(double value, int decimals) {
  // std::to_chars rounds exactly like printf's "%.*f" (half to even on the binary value)
  // but ignores LC_NUMERIC, which the UI's toolkit sets from the environment.
  char buffer[400];
  // to_chars writes no terminating null, so the length comes from the returned end. 400 bytes hold
  // the largest double (309 digits) with sign, point and a few decimals.
  const auto end =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals).ptr;
  return std::string(buffer, end);
}

// Ends without a line feed; both callers add their own spacing.
std::string stats_block(const VoiceStats& stats) {
  const std::string words =
      stats.signature_words.empty() ? "(none yet)" : joined(stats.signature_words, SIZE_MAX, false);
  const std::string phrases =
      stats.signature_phrases.empty() ? "(none yet)" : joined(stats.signature_phrases, BLOCK_PHRASES, true);
  return "- Average sentence length: " + fixed(stats.avg_sentence_words, 1) + " words (" +
         std::to_string(stats.short_sentences_pct) + "% short punchy, " +
         std::to_string(stats.long_sentences_pct) +
         "% long winding)\n"
         "- Signature words: " +
         words +
         "\n"
         "- Signature phrases: " +
         phrases +
         "\n"
         "- Contractions: " +
         fixed(stats.contractions_per_100_words, 1) +
         " per 100 words (match this \u2014 it sets the formality)\n"
         "- Questions: " +
         fixed(stats.questions_per_100_sentences, 1) + " per 100 sentences";
}

std::string template_skill(std::string_view samples, const VoiceStats& stats) {
  const std::u32string decoded = text::decode_utf8(samples);
  const std::u32string_view trimmed = text::trim(decoded);
  std::string excerpt = first_chars(trimmed, EXCERPT_CHARS);
  // A text of exactly 4000 characters is complete and gets no mark.
  if (trimmed.size() > EXCERPT_CHARS) excerpt += "\n[...]";
  // The notes in square brackets address the model that later reads the file and leave the
  // analysis to it. The section headings are those LLM_SYSTEM asks for, plus one for the measured
  // figures and one for the excerpt.
  return std::string(HEAD) +
         "\n"
         "Built from spoken samples using ZaZED (Deconstruction, Selection, Sequencing,\n"
         "Stakes) x VeRO (Compression, Frequency, Encoding).\n"
         "\n"
         "## Frequency \u2014 measured voice markers\n"
         "\n" +
         stats_block(stats) +
         "\n"
         "\n"
         "## Deconstruction \u2014 the components\n"
         "\n"
         "[Claude: on first use, deconstruct the voice from the samples below into\n"
         "rhythm, tone, vocabulary, openings, transitions, humor, and directness.]\n"
         "\n"
         "## Selection \u2014 the vital few\n"
         "\n"
         "[Claude: identify the 20% of markers above that produce 80% of this voice.]\n"
         "\n"
         "## Sequencing \u2014 apply in this order\n"
         "\n"
         "1. Open the way the samples open (see below), never with throat-clearing.\n"
         "2. Match the measured sentence rhythm while drafting.\n"
         "3. Reach for the signature words and phrases where they fit naturally.\n"
         "4. Close without a formal summary unless the samples do.\n"
         "\n"
         "## Stakes \u2014 what breaks this voice\n"
         "\n"
         "- Any AI cliche (delve, furthermore, \"in today's fast-paced world\").\n"
         "- Sentence rhythm that ignores the measured average above.\n"
         "- Formality that contradicts the contraction rate above.\n"
         "\n"
         "## Compression \u2014 the cheat sheet\n"
         "\n"
         "[Claude: after deconstruction, compress everything into at most 10\n"
         "memorable, testable rules and replace this note.]\n"
         "\n"
         "## The writer's actual voice \u2014 spoken samples\n"
         "\n" +
         excerpt + "\n";
}

}  // namespace detail

}  // namespace quillory::voice_skill
