#pragma once
// Reading the writer's JSON files (settings.json, dictionary.json) within fixed bounds:
// time linear in the file and nesting no deeper than any real file needs, so a damaged or
// hostile file fails with a message instead of exhausting the stack or the CPU.

#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

namespace quillory::json_file {

using Json = nlohmann::ordered_json;

// Deepest nesting accepted, counting the top-level object or array as one level. Copying
// and writing a value recurse once per level, so this also bounds their stack use.
inline constexpr int MAX_DEPTH = 64;

// Decides whether a member of the top-level object is kept; a member not kept is parsed
// (and checked) but never built.
using KeepMember = std::function<bool(std::string_view name)>;

// The value `text` holds, objects keeping their members in file order; a name given twice
// in one object keeps its first place and its last value. Throws std::runtime_error with
// the parser's message for invalid JSON or invalid UTF-8, or "JSON nested deeper than 64
// levels".
Json parse(std::string_view text, const KeepMember& keep = {});

// How deeply `value` nests (a scalar 0, `[]` 1, `[[1]]` 2), found without recursion.
int depth(const Json& value);

}  // namespace quillory::json_file
