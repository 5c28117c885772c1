#pragma once
// The takes that could not go the usual way: a take the history could not store is moved
// where the next take cannot overwrite it and the history imports it later (recovered/); a
// take whose file could not be written is written there from its samples, or held in memory
// while no disk has room and tried again every HELD_RETRY_MS while the app runs. UI thread.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/dictation/dictation.h"

namespace quillory::dictation {

class TakeKeeper {
 public:
  TakeKeeper(std::shared_ptr<Recorder> recorder, std::shared_ptr<Store> store, Scheduler& scheduler);
  // Cancels the next try; one last try for the takes held in memory.
  ~TakeKeeper();
  TakeKeeper(const TakeKeeper&) = delete;
  TakeKeeper& operator=(const TakeKeeper&) = delete;

  // The history failed with `error` on the take in `wav`: the status line's text, saying
  // where the audio is now.
  std::string keep_unstored(const std::filesystem::path& wav, const std::string& error);
  // The recorder could not write the take's file (`error`): the status line's text, saying
  // where its samples are now.
  std::string keep_unwritten(const std::string& error);

 private:
  void retry_held();

  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<Store> store_;
  Scheduler& scheduler_;
  std::optional<Scheduler::Job> held_job_;  // the next try to write takes held in memory
};

}  // namespace quillory::dictation
