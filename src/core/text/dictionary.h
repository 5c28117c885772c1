#pragma once
// The personal dictionary: spoken forms and the written forms that replace them, kept in
// dictionary.json and read afresh by every caller, so edits apply to the next dictation.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/frame/result.h"

namespace quillory::dictionary {

// Spoken form → written form, in file order. Spoken forms are unique.
using Dictionary = std::vector<std::pair<std::string, std::string>>;

// The stored dictionary, empty when the file is missing or holds no JSON object. Never
// throws: a failed read or parse (nesting deeper than json_file::MAX_DEPTH included)
// prints "[Dictionary] Load failed: {e}" and gives {}. Linear in the file's size.
// A member value that is not a string is taken as its compact JSON text (5, true, null,
// [1, 2] → "5", "true", "null", "[1,2]").
Dictionary load_dictionary();

// Replaces dictionary.json with exactly these entries, whole (written beside it, then
// renamed over it). A spoken form given twice keeps its first place and its last written
// form. Never throws: a failure (text that is not UTF-8 included) prints "[Dictionary]
// Save failed: {e}", leaves the old file and comes back as "Save failed: {e}".
Status save_dictionary(const Dictionary& dictionary);

// The settings window's box: "spoken = written" per entry, in order, joined by "\n" with none
// after the last; "" for an empty dictionary.
std::string to_lines(const Dictionary& dictionary);
// The box back: lines split at any line break; a line counts when it holds "=" and both
// sides of its first "=" are non-blank once trimmed (everything after it, further "=" too,
// is the written form). A spoken form met again (exact case) takes the later written form
// and keeps its first place. Other lines are ignored.
Dictionary from_lines(std::string_view text);

// "Glossary: A, B." from the first 40 distinct written forms; empty when there are none.
std::string initial_prompt_terms(const Dictionary& dictionary);

// Replaces whole-word, case-insensitive occurrences of each spoken form (longest first,
// ties in map order, each entry working on the result of the ones before) by its
// written form, taken literally.
std::string apply_dictionary(std::string_view text, const Dictionary& dictionary);

namespace detail {
// The exact bytes of dictionary.json for a dictionary. Throws on text that is not UTF-8.
std::string serialize(const Dictionary& dictionary);
}  // namespace detail

}  // namespace quillory::dictionary
