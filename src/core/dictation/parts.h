#pragma once
// The controller's ports on the real parts: the recorder, the history store, the
// transcriber, the text pipeline, insertion and notifications, the global hotkey.

#include "core/dictation/dictation.h"

namespace quillory {
namespace audio {
class AudioRecorder;
}
namespace transcribe {
class Transcriber;
}
class HotkeyListener;
}  // namespace quillory

namespace quillory::dictation {

// The recorder, transcriber and listener stay the caller's and must outlive the controller
// and its workers' copies of the parts (the window waits for the workers at quit); the
// history, pipeline and desktop parts hold no state of their own.
// The recorder's and the history store's ports alone.
std::shared_ptr<Recorder> real_recorder(audio::AudioRecorder& recorder);
std::shared_ptr<Store> real_store();
// The live preview on the recorder's take and the transcriber's loaded engine.
std::shared_ptr<PreviewSpeech> real_preview(audio::AudioRecorder& recorder,
                                            transcribe::Transcriber& transcriber);

// A take's pieces on the recorder's take and the transcriber's loaded engine.
std::shared_ptr<PieceSpeech> real_pieces(audio::AudioRecorder& recorder,
                                         transcribe::Transcriber& transcriber);

// The language and paste-last listeners are optional (none: those hotkeys are not offered).
Parts real_parts(audio::AudioRecorder& recorder, transcribe::Transcriber& transcriber,
                 HotkeyListener& listener, HotkeyListener* language_listener = nullptr,
                 HotkeyListener* paste_last_listener = nullptr);

}  // namespace quillory::dictation
