// Durable writes and flushes of one file share their fdatasync.
//
// Each FUA write flushing on its own costs one fdatasync, and one cache flush of the disk, per
// write; on Linux, io_uring also runs a file's buffered writes one at a time, so writes made
// durable one by one (RWF_DSYNC) queue up behind each other's flushes. Here a write is made
// durable by an ordinary write followed by joining the file's next flush: every write that is
// in the page cache when a flush begins is on stable storage when it ends, so one flush
// answers all who joined before it began. While one flush runs, those who join wait for the
// next, which starts as soon as it ends.
#pragma once

#include <mutex>
#include <vector>

#include "iscsi/io/io_callback.h"
#include "iscsi/io/io_engine.h"

namespace vandelor::iscsi::io {

class FlushGroup {
 public:
  FlushGroup(IoEngine& engine, int fd) : engine_(engine), fd_(fd), flushed_(*this) {}
  FlushGroup(const FlushGroup&) = delete;
  FlushGroup& operator=(const FlushGroup&) = delete;

  // `done` hears the result of a flush that begins after this call: 0 once everything written
  // before the call is on stable storage, or the flush's errno value. Any thread.
  void Join(IoCallback& done);

 private:
  class Flushed final : public IoCallback {
   public:
    explicit Flushed(FlushGroup& group) : group_(group) {}
    void IoDone(int error) override { group_.Ended(error); }

   private:
    FlushGroup& group_;
  };
  void Ended(int error);

  IoEngine& engine_;
  const int fd_;
  Flushed flushed_;
  std::mutex mutex_;
  bool running_ = false;
  std::vector<IoCallback*> flushing_;  // who the running flush answers
  std::vector<IoCallback*> waiting_;   // who the next one answers
};

}  // namespace vandelor::iscsi::io
