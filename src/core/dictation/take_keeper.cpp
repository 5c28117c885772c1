/*
 * Gives the audio of a failed take a place to stay and builds the status text that names it.
 * keep_unwritten starts a single timed job when the samples stay in memory. retry_held renews that
 * job until write_held succeeds.
 */
#include "core/dictation/take_keeper.h"

#include <utility>

#include "core/frame/log.h"

namespace fs = std::filesystem;

namespace quillory::dictation {

TakeKeeper::TakeKeeper(std::shared_ptr<Recorder> recorder, std::shared_ptr<Store> store, Scheduler& scheduler)
    : recorder_(std::move(recorder)), store_(std::move(store)), scheduler_(scheduler) {}

TakeKeeper::~TakeKeeper() {
  // The job captures this, so it must not fire once the object is gone.
  if (held_job_) scheduler_.cancel(*held_job_);
  (void)recorder_->write_held();
}

std::string TakeKeeper::keep_unstored(const fs::path& wav, const std::string& error) {
  log("[Pipeline] failed: " + error);
  const Result<fs::path> kept = store_->keep_recording(wav);
  const std::string where = kept ? "audio kept in " + kept->string() : "audio left in " + wav.string();
  if (!kept) log("[Pipeline] failed: " + kept.error());
  return "Could not save the recording — " + error + " — " + where;
}

// A full temporary directory: the samples go where the history imports them, or stay in
// memory until a disk has room.
std::string TakeKeeper::keep_unwritten(const std::string& error) {
  const std::optional<fs::path> kept = recorder_->keep_failed_take();
  const std::string where = kept ? "audio kept in " + kept->string() : "kept in memory until there is room";
  const std::string status = "Could not save the recording — " + error + " — " + where;
  log("[Recorder] " + status);
  // A pending job serves later takes too, so no second one is scheduled beside it.
  if (!kept && !held_job_) held_job_ = scheduler_.after(HELD_RETRY_MS, [this] { retry_held(); });
  return status;
}

void TakeKeeper::retry_held() {
  // This job has fired, so its id is cleared first: after a success keep_unwritten can schedule
  // again.
  held_job_.reset();
  if (!recorder_->write_held()) held_job_ = scheduler_.after(HELD_RETRY_MS, [this] { retry_held(); });
}

}  // namespace quillory::dictation
