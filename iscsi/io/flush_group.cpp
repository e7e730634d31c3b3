#include "iscsi/io/flush_group.h"

#include <utility>

namespace vandelor::iscsi::io {

void FlushGroup::Join(IoCallback& done) {
  {
    const std::lock_guard lock(mutex_);
    if (running_) {
      waiting_.push_back(&done);
      return;
    }
    running_ = true;
    flushing_.push_back(&done);
  }
  engine_.Sync(fd_, flushed_);
}

void FlushGroup::Ended(int error) {
  std::vector<IoCallback*> answered;
  bool again = false;
  {
    const std::lock_guard lock(mutex_);
    answered.swap(flushing_);
    if (!waiting_.empty()) {
      flushing_.swap(waiting_);
      again = true;
    } else {
      running_ = false;
    }
  }
  // The next flush starts before these hear of theirs: once the last of them is answered, its
  // owner may end the file and this group with it, so nothing here is touched after that.
  if (again) engine_.Sync(fd_, flushed_);
  for (IoCallback* done : answered) done->IoDone(error);
}

}  // namespace vandelor::iscsi::io
