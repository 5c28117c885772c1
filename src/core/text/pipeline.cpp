/*
 * Chains the text stages of a dictation, each working on what the one before returned.
 */
#include "core/text/pipeline.h"

#include "core/text/cleaner.h"
#include "core/text/commands.h"
#include "core/text/dictionary.h"
#include "core/text/unicode_text.h"

namespace quillory::pipeline {

std::pair<std::string, std::string> process_transcript(std::string_view raw,
                                                       const config::Settings& settings) {
  // Corrections come first, so a dictionary entry can also produce a spoken command.
  const std::string corrected = dictionary::apply_dictionary(raw, dictionary::load_dictionary());
  const commands::Processed draft = commands::process_commands(corrected);
  auto [cleaned, backend] = cleaner::clean(draft.text, settings);
  // Trimming comes last, because a restored span may bring blanks to the edges.
  return {text::trim_utf8(commands::restore_protected(cleaned, draft.spans)), std::move(backend)};
}

std::string whisper_bias_prompt() { return dictionary::initial_prompt_terms(dictionary::load_dictionary()); }

}  // namespace quillory::pipeline
