/*
 * Holds the prompt texts as constant tables: one block of base rules, then one row per mode and
 * per intensity. Rows are looked up with find_prompt, which compares names byte for byte, so a
 * renamed row is no longer found under its old name.
 */
#include "core/text/modes.h"

namespace quillory::modes {

// restore_protected finds tokens by their exact characters, so a token the model altered would not
// be replaced by its span. The markdown rule likewise keeps the structure that process_commands
// has already put in.
const std::string_view BASE_RULES =
    "You clean up dictated speech for a writer. Rules that always apply:\n"
    "- Remove filler words (um, uh, you know, like, sort of, I mean)\n"
    "- Remove repeated phrases and false starts\n"
    "- Recognize self-corrections and keep only the corrected version\n"
    "- Add punctuation and capitalization\n"
    "- Break long speech into paragraphs\n"
    "- PRESERVE the intended meaning; never add ideas of your own\n"
    "- Never add introductions, sign-offs, or commentary about the text\n"
    "- The text may contain markdown structure (##, ###, -, 1., >, ---): keep it\n"
    "- Placeholder tokens like \u27E6KEEP1\u27E7 must be passed through EXACTLY as-is\n"
    "- Output ONLY the cleaned text, nothing else";

// find_prompt returns nothing for "Raw Capture" just as for an unknown name, so its result cannot
// tell the two apart.
const std::array<NamedPrompt, 4> MODE_PROMPTS{{
    {"Article",
     "Destination: a long-form article.\n"
     "- Thoughtful paragraphs and complete sentences\n"
     "- Long-form pacing with clear section breaks\n"
     "- Minimal unnecessary formatting"},
    {"Note",
     "Destination: a short social note.\n"
     "- Concise, with a strong opening line\n"
     "- Short paragraphs, conversational, easy to skim"},
    {"Reply",
     "Destination: a reply to someone.\n"
     "- Direct, friendly, brief\n"
     "- No formal introduction or conclusion"},
    {"Raw Capture", std::nullopt},
}};

// Neighbouring literals join without a separator, so the space that ends a wrapped line keeps two
// words apart.
const std::array<NamedPrompt, 3> INTENSITY_PROMPTS{{
    {"Preserve",
     "Level: PRESERVE. Fix transcription errors, punctuation, capitalization, and paragraph breaks "
     "ONLY. Do not rewrite, reorder, or drop any wording beyond removing filler words and false starts."},
    {"Polish",
     "Level: POLISH. Improve clarity and structure while preserving the writer's wording wherever "
     "possible. Remove filler and repetition, resolve self-corrections, keep the writer's phrasing and "
     "rhythm."},
    {"Shape",
     "Level: SHAPE. Turn loosely spoken thoughts into a more complete draft. You may restructure and "
     "tighten freely, but the ideas, claims, and opinions must remain exactly the writer's own."},
}};

}  // namespace quillory::modes
