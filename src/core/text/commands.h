#pragma once
// Spoken formatting commands. A dictated transcript becomes markdown ("new paragraph",
// "bullet list", "heading …", "undo that", …), and the spans the Clean Draft step must leave
// untouched are swapped for placeholder tokens "⟦KEEP1⟧", "⟦KEEP2⟧", … that
// `restore_protected` puts back afterwards. Pure functions: no state, safe on any thread.

#include <string>
#include <string_view>
#include <vector>

namespace quillory::commands {

// A placeholder token and the exact text it stands for.
struct ProtectedSpan {
  std::string token;
  std::string text;
};

// Ordered by token number, ⟦KEEP1⟧ first.
using ProtectedMap = std::vector<ProtectedSpan>;

struct Processed {
  std::string text;    // the markdown, trimmed
  ProtectedMap spans;  // the caller owns it until restore_protected
};

// UTF-8 transcript in, markdown and its protected spans out. Never fails: blank input gives an
// empty text and map; bytes that are not UTF-8 pass through unchanged. Tokens are numbered
// from 1, skipping any number whose token the transcript itself holds, so a placeholder can
// never be forged from the input.
Processed process_commands(std::string_view transcript);

// Replaces every occurrence of each token by its text, so tokens nested in a later span come
// back too, in one pass that never rescans what it put back: the output is linear in the
// input. Tokens the text no longer holds are skipped; no trimming.
std::string restore_protected(std::string_view text, const ProtectedMap& spans);

}  // namespace quillory::commands
