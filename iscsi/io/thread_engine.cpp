// Where io_uring is refused: each operation is a task for a pool of threads that make the
// waiting system calls. The pool is only as deep as its threads; that is enough for a target
// whose disks are few.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "iscsi/io/blocking_io.h"
#include "iscsi/io/io_engine.h"
#include "iscsi/io/quiet_thread.h"

namespace vandelor::iscsi::io {
namespace {

class ThreadEngine final : public IoEngine {
 public:
  explicit ThreadEngine(unsigned threads) : size_(threads == 0 ? 1 : threads) {}
  ~ThreadEngine() override {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  ThreadEngine(const ThreadEngine&) = delete;
  ThreadEngine& operator=(const ThreadEngine&) = delete;

  const char* Name() const override { return "threads"; }

  void Read(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset,
            IoCallback& done) override {
    if (buffer.empty()) return done.IoDone(0);
    Post([fd, buffer, offset, &done] { done.IoDone(ReadFully(fd, buffer, offset)); });
  }
  void Write(int fd, std::span<const std::uint8_t> buffer, std::uint64_t offset, bool durable,
             IoCallback& done) override {
    if (buffer.empty()) return done.IoDone(0);
    Post([fd, buffer, offset, durable, &done] {
      done.IoDone(WriteFully(fd, buffer, offset, durable));
    });
  }
  void Sync(int fd, IoCallback& done) override {
    Post([fd, &done] { done.IoDone(DataSync(fd)); });
  }

 private:
  void Post(std::function<void()> task) {
    {
      const std::lock_guard lock(mutex_);
      // Started on first use: a process that never does asynchronous I/O keeps no idle pool.
      if (threads_.empty()) {
        for (unsigned i = 0; i < size_; ++i)
          threads_.push_back(StartQuietThread([this] { Work(); }));
      }
      tasks_.push_back(std::move(task));
    }
    changed_.notify_one();
  }

  // Runs tasks until the engine stops and no task is left, nor running: a running task's
  // callback may still post another.
  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return !tasks_.empty() || (stopping_ && busy_ == 0); });
      if (tasks_.empty()) break;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      ++busy_;
      lock.unlock();
      task();
      lock.lock();
      --busy_;
      if (stopping_ && busy_ == 0) changed_.notify_all();
    }
    changed_.notify_all();
  }

  const unsigned size_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  unsigned busy_ = 0;
  bool stopping_ = false;
};

}  // namespace

std::unique_ptr<IoEngine> MakeThreadEngine(unsigned threads) {
  return std::make_unique<ThreadEngine>(threads);
}

}  // namespace vandelor::iscsi::io
