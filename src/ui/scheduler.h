#pragma once
// The Qt side of dictation::Scheduler: posts through a window's Poster (dropped once the
// window is gone) and one-shot timers living as children of that window.

#include <QObject>
#include <QPointer>
#include <functional>
#include <map>

#include "core/dictation/dictation.h"
#include "ui/post.h"

namespace quillory::ui {

class QtScheduler final : public dictation::Scheduler {
 public:
  // `context` is the window `post` belongs to; timers die with it or with this object.
  QtScheduler(QObject* context, Poster::Handle post) : context_(context), post_(std::move(post)) {}
  ~QtScheduler() override;
  QtScheduler(const QtScheduler&) = delete;
  QtScheduler& operator=(const QtScheduler&) = delete;

  // Any thread.
  void post(std::function<void()> work) override { post_(std::move(work)); }
  // The window's Poster handle: it never keeps this scheduler.
  Post poster() override {
    return [post = post_](std::function<void()> work) { post(std::move(work)); };
  }
  // UI thread: `work` runs once, `ms` from now, unless cancelled; unknown jobs are ignored.
  Job after(int ms, std::function<void()> work) override;
  void cancel(Job job) override;

 private:
  QObject* context_;
  Poster::Handle post_;
  Job next_job_ = 0;
  std::map<Job, QPointer<QObject>> pending_;
};

}  // namespace quillory::ui
