#include "ui/post.h"

namespace quillory::ui {

Poster::Poster(QObject* target) {
  handle_.shared_ = std::make_shared<Handle::Shared>();
  handle_.shared_->target = target;
}

Poster::~Poster() {
  // After this no post can reach the target; a post racing with it has finished queuing,
  // and the target's destruction removes what is queued.
  std::lock_guard lock(handle_.shared_->lock);
  handle_.shared_->target = nullptr;
}

void Poster::Handle::operator()(Job job) const {
  if (!shared_) return;
  std::lock_guard lock(shared_->lock);
  if (!shared_->target) return;
  QMetaObject::invokeMethod(shared_->target, std::move(job), Qt::QueuedConnection);
}

}  // namespace quillory::ui
