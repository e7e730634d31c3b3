// What the disk holds while a command's I/O is under way. The I/O ends on the image's own
// threads, so both are let go from a thread other than the one that took them (which a
// pthread lock does not allow).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace vandelor::iscsi::scsi {

// Ordinary writes pass together; COMPARE AND WRITE and its kind hold it alone, once the writes
// under way have ended, so nothing changes the blocks between their read and their write. A
// waiting exclusive holder goes before new writes, or it would be held off for as long as
// writes keep overlapping. Only the transport's threads wait here: the writes it waits for
// end on the image's threads, which never wait for it.
class WriteGate {
 public:
  void lock_shared() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return !exclusive_ && exclusive_waiting_ == 0; });
    ++shared_;
  }
  void unlock_shared() {
    const std::lock_guard lock(mutex_);
    if (--shared_ == 0 && exclusive_waiting_ > 0) opened_.notify_all();
  }
  void lock() {
    std::unique_lock lock(mutex_);
    ++exclusive_waiting_;
    opened_.wait(lock, [this] { return !exclusive_ && shared_ == 0; });
    --exclusive_waiting_;
    exclusive_ = true;
  }
  void unlock() {
    const std::lock_guard lock(mutex_);
    exclusive_ = false;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  int shared_ = 0;
  int exclusive_waiting_ = 0;
  bool exclusive_ = false;
};

// Counts I/O under way so that its owner can wait for none before it goes. Only the last one
// out takes the lock, so a waiter that finds none left knows nobody touches the counter again.
class InFlight {
 public:
  void Enter() { count_.fetch_add(1, std::memory_order_relaxed); }
  void Leave() {
    int n = count_.load(std::memory_order_relaxed);
    while (n > 1 && !count_.compare_exchange_weak(n, n - 1, std::memory_order_release,
                                                  std::memory_order_relaxed)) {
    }
    if (n > 1) return;
    const std::lock_guard lock(mutex_);
    count_.fetch_sub(1, std::memory_order_release);
    idle_.notify_all();
  }
  void WaitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return count_.load(std::memory_order_acquire) == 0; });
  }

 private:
  std::atomic<int> count_{0};
  std::mutex mutex_;
  std::condition_variable idle_;
};

}  // namespace vandelor::iscsi::scsi
