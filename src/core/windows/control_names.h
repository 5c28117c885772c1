#pragma once
// What assistive technology and tooltips call the windows' controls, in plain words: the
// glyph buttons, the pickers, the text boxes and the status lines, including the names that
// follow a control's state. The windows only hand these to the toolkit.

#include <string>
#include <string_view>

#include "core/frame/scheduler.h"

namespace quillory::windows::names {

// Main window.
inline constexpr const char* COPY = "Copy the last text";
inline constexpr const char* HISTORY = "Recent dictations";
inline constexpr const char* SETTINGS = "Settings";
inline constexpr const char* TEXT_BOX = "Dictated text";
inline constexpr const char* MODE = "Writing mode";
inline constexpr const char* INTENSITY = "Intensity";
inline constexpr const char* STATUS = "Status";

// "Record", or "Stop recording" while a take records.
std::string record(bool recording);
// "Appearance: {system|light|dark}"; an unknown name reads as "system".
std::string appearance(std::string_view name);

// What a status line's colour tells a sighted writer, as its description: "Status",
// "Status: recording", "Status: done", "Status: needs attention", "Status: failed".
std::string status_description(Tone tone);

// Settings window: the pickers' group names and the fields that have no label of their own.
inline constexpr const char* MODEL_SIZE = "Whisper model size";
inline constexpr const char* HOTKEY = "Hotkey";
inline constexpr const char* HOTKEY_MODE = "Hotkey mode";
inline constexpr const char* LIVE_PREVIEW = "Live preview";
inline constexpr const char* BACKEND = "Clean Draft writing model";
inline constexpr const char* TRANSCRIPTION = "Transcription";
inline constexpr const char* DICTIONARY = "Personal dictionary";
inline constexpr const char* DOWNLOAD_PROGRESS = "Download progress";

// History window.
inline constexpr const char* HISTORY_LIST = "Dictations, newest first";
// A card's buttons are described by the card's header line, so that "Copy Cleaned" heard
// on the third card says which dictation it copies.
std::string card_button_description(std::string_view header);

// Create My Voice window.
// "Record a take", or "Stop the take" while one records.
std::string take(bool recording);
inline constexpr const char* SAMPLES = "Your spoken samples";
inline constexpr const char* SKILL = "Your voice skill";

}  // namespace quillory::windows::names
