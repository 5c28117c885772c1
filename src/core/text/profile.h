#pragma once
// The voice profile: plain YAML style notes (voice-profile.yaml) that the writer edits in a
// text editor, rendered into the Clean Draft prompt. Read afresh for every request.
//
// Scalars follow YAML 1.2's core schema: only a plain (unquoted) null, ~ or empty value is
// null; only plain true/false (any of the three letter cases YAML allows) are booleans, so
// yes, no, on and off stay texts; plain decimal, 0o and 0x integers and decimal floats are
// numbers. A scalar that is not null enters the prompt as written in the file (1e3 stays
// "1e3", True stays "True"); a nested mapping or list inside a value enters as flow YAML
// ({a: 1}, [x, y]) with its aliases expanded; a null list element is blank and dropped.
//
// A profile is a page of notes, so reading it is bounded: at most MAX_BYTES, values nested
// at most MAX_DEPTH deep, and at most MAX_EXPANDED_NODES values and MAX_EXPANDED_BYTES of
// text once aliases are expanded. Beyond that the profile is refused with a reason.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::profile {

inline constexpr std::size_t MAX_BYTES = 256 * 1024;
inline constexpr std::size_t MAX_DEPTH = 64;
inline constexpr std::size_t MAX_EXPANDED_NODES = 1'000'000;
inline constexpr std::size_t MAX_EXPANDED_BYTES = 1024 * 1024;

// One top-level entry of the profile, reduced to what the prompt shows.
struct Entry {
  std::string key;
  bool is_list = false;
  std::vector<std::string> items;  // a list: each element's text form, "" for a null element
  std::string text;  // any other value: its text form, "" when null, false, zero or an empty mapping
};

// The profile's top-level mapping in file order; of repeated keys the first one counts, and
// keys that are not scalars are left out.
using Profile = std::vector<Entry>;

// 24 lines, each ending with a line feed; the comments' "#" stands in column 31.
extern const std::string_view TEMPLATE;

// Writes TEMPLATE to voice-profile.yaml when the file is missing; never touches an existing
// file. Throws std::exception when the directories or the file cannot be written.
void ensure_profile_file();

// Profile text to its mapping; nothing when it holds no document or its top level is not a
// mapping. Throws std::runtime_error with the reason (a syntax error and where, a tag that is
// not plain data, more than one document, or one of the limits above). Any thread; recursion
// is bounded by MAX_DEPTH, so a 512 KiB thread stack is enough.
std::optional<Profile> parse_profile(std::string_view yaml);

// The profile's top-level mapping, or nothing when the file is missing or its top level is
// not a mapping. Never throws: any failure prints "[Profile] Load failed: {e}" and gives
// nothing, so the dictation goes on without the profile.
std::optional<Profile> load_profile();

// "Write in THIS writer's voice:" and one "- Label: value" line per filled-in key, in the
// fixed key order; empty when no key is filled in.
std::string render_for_prompt(const Profile& profile);

}  // namespace quillory::profile
