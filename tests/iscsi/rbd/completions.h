// Collects what asynchronous image operations report, for tests that start several at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "iscsi/io/io_callback.h"

namespace vandelor::iscsi::scsi::testing {

// Counts completions and the errors they brought, for operations started together.
class Completions final : public io::IoCallback {
 public:
  void IoDone(int error) override {
    std::lock_guard lock(mutex_);
    errors_.push_back(error);
    changed_.notify_all();
  }
  // The errors of the first `count` completions, in order, or fewer after a minute.
  std::vector<int> Await(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::minutes(1), [&] { return errors_.size() >= count; });
    return errors_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> errors_;
};

}  // namespace vandelor::iscsi::scsi::testing
