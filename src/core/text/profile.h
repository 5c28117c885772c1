#pragma once
// The voice profile: plain YAML style notes (voice-profile.yaml) that the writer edits in a
// text editor, rendered into the Clean Draft prompt. Read afresh for every request.
//
// Scalars follow YAML 1.2's core schema: only a plain (unquoted) null, ~ or empty value is
// null; only plain true/false (any of the three letter cases YAML allows) are booleans, so
// yes, no, on and off stay texts; plain decimal, 0o and 0x integers and decimal floats are
// numbers. A scalar that is not null enters the prompt as written in the file (1e3 stays
// "1e3", True stays "True"); a nested mapping or list inside a value enters as flow YAML
// ({a: 1}, [x, y]); a null list element is blank and dropped.

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <string_view>

namespace quillory::profile {

// 24 lines, each ending with a line feed; the comments' "#" stands in column 31.
extern const std::string_view TEMPLATE;

// Writes TEMPLATE to voice-profile.yaml when the file is missing; never touches an existing
// file. Throws std::exception when the directories or the file cannot be written.
void ensure_profile_file();

// The profile's top-level mapping, or nothing when the file is missing or its top level is
// not a mapping. Never throws: any failure prints "[Profile] Load failed: {e}" and gives
// nothing. Tags other than YAML's standard ones count as failures.
std::optional<YAML::Node> load_profile();

// "Write in THIS writer's voice:" and one "- Label: value" line per filled-in key, in the
// fixed key order; empty when no key is filled in.
std::string render_for_prompt(const YAML::Node& profile);

}  // namespace quillory::profile
