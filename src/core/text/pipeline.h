#pragma once
// One dictation's text stages: raw transcript → personal dictionary → spoken commands →
// Clean Draft → protected spans restored → final text. Stateless; reads dictionary.json
// (and, within Clean Draft, voice-profile.yaml) afresh on every call.

#include <string>
#include <string_view>
#include <utility>

#include "core/frame/config.h"

namespace quillory::pipeline {

// (final text, backend name as `cleaner::clean` reports it). Catches nothing: an error of
// any stage reaches the caller. Odd settings values fall back to their defaults.
std::pair<std::string, std::string> process_transcript(std::string_view raw,
                                                       const config::Settings& settings);

// The recogniser's initial prompt: the glossary of the personal dictionary, or empty.
std::string whisper_bias_prompt();

}  // namespace quillory::pipeline
