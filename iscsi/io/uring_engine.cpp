// io_uring. Every request enters the ring from one thread, the reaper: the kernel ties a
// request's background work to the thread that submitted it and cancels it when that thread
// exits, and connection threads come and go. Other threads queue their operations and wake the
// reaper through an eventfd; the reaper submits them, takes the completions, continues short
// transfers and calls the callbacks. No lock is held while a callback runs, so a callback may
// start more.
#include <liburing.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "iscsi/io/io_engine.h"
#include "iscsi/io/quiet_thread.h"

namespace vandelor::iscsi::io {
namespace {

// The completion queue holds twice as many entries as the submission queue. Keeping fewer than
// the submission queue's size in the kernel (the eventfd's read is one more) means neither can
// fill up: the rest wait in the backlog until completions make room.
constexpr unsigned kEntries = 256;
constexpr unsigned kMaxInKernel = kEntries - 1;
// io_uring takes a length of 32 bits; a longer transfer goes in pieces.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

struct Operation {
  enum class Kind { kRead, kWrite, kSync };
  Kind kind;
  bool durable;
  int fd;
  std::uint8_t* data;
  std::size_t length;
  std::size_t done;
  std::uint64_t offset;
  IoCallback* callback;
};

class UringEngine final : public IoEngine {
 public:
  UringEngine(const io_uring& ring, int wake)
      : ring_(ring), wake_(wake), reaper_(StartQuietThread([this] { Reap(); })) {}
  ~UringEngine() override {
    {
      std::unique_lock lock(mutex_);
      idle_.wait(lock, [this] { return operations_ == 0; });
      stopping_ = true;
    }
    Wake();
    reaper_.join();
    io_uring_queue_exit(&ring_);
    ::close(wake_);
  }
  UringEngine(const UringEngine&) = delete;
  UringEngine& operator=(const UringEngine&) = delete;

  const char* Name() const override { return "io_uring"; }

  void Read(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset,
            IoCallback& done) override {
    if (buffer.empty()) return done.IoDone(0);
    Start(new Operation{Operation::Kind::kRead, false, fd, buffer.data(), buffer.size(), 0, offset,
                        &done});
  }
  void Write(int fd, std::span<const std::uint8_t> buffer, std::uint64_t offset, bool durable,
             IoCallback& done) override {
    if (buffer.empty()) return done.IoDone(0);
    // The kernel only reads from a write's buffer.
    Start(new Operation{Operation::Kind::kWrite, durable, fd,
                        const_cast<std::uint8_t*>(buffer.data()), buffer.size(), 0, offset, &done});
  }
  void Sync(int fd, IoCallback& done) override {
    Start(new Operation{Operation::Kind::kSync, false, fd, nullptr, 0, 0, 0, &done});
  }

 private:
  void Start(Operation* operation) {
    bool wake = false;
    {
      const std::lock_guard lock(mutex_);
      ++operations_;
      queue_.push_back(operation);
      // One wake-up at a time is enough: the reaper takes the whole queue. A callback needs
      // none, as the reaper looks at the queue once its callbacks have run.
      if (!woken_ && std::this_thread::get_id() != reaper_.get_id()) wake = woken_ = true;
    }
    if (wake) Wake();
  }

  void Wake() {
    const std::uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // The reaper's own: what waits to enter the kernel, and how much is there.
  void Reap() {
    ArmWake();
    for (;;) {
      {
        const std::lock_guard lock(mutex_);
        if (stopping_) return;
        backlog_.insert(backlog_.end(), queue_.begin(), queue_.end());
        queue_.clear();
      }
      while (in_kernel_ < kMaxInKernel && !backlog_.empty()) {
        Prepare(backlog_.front());
        backlog_.pop_front();
      }
      Submit();
      io_uring_cqe* cqe = nullptr;
      if (io_uring_wait_cqe(&ring_, &cqe) != 0) continue;
      do {
        void* data = io_uring_cqe_get_data(cqe);
        const int result = cqe->res;
        io_uring_cqe_seen(&ring_, cqe);
        if (data == &wake_count_) {
          {
            const std::lock_guard lock(mutex_);
            woken_ = false;
          }
          ArmWake();
        } else {
          --in_kernel_;
          Advance(static_cast<Operation*>(data), result);
        }
      } while (io_uring_peek_cqe(&ring_, &cqe) == 0);
    }
  }

  void ArmWake() {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    io_uring_prep_read(sqe, wake_, &wake_count_, sizeof wake_count_, 0);
    io_uring_sqe_set_data(sqe, &wake_count_);
  }

  void Prepare(Operation* operation) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);  // never full: see kEntries
    const std::size_t piece = std::min(operation->length - operation->done, kMaxPiece);
    const std::uint64_t at = operation->offset + operation->done;
    switch (operation->kind) {
      case Operation::Kind::kRead:
        io_uring_prep_read(sqe, operation->fd, operation->data + operation->done,
                           static_cast<unsigned>(piece), at);
        break;
      case Operation::Kind::kWrite:
        io_uring_prep_write(sqe, operation->fd, operation->data + operation->done,
                            static_cast<unsigned>(piece), at);
        // Each piece reaches stable storage before it completes, so the last one completing
        // means the whole write has.
        if (operation->durable) sqe->rw_flags = RWF_DSYNC;
        break;
      case Operation::Kind::kSync:
        io_uring_prep_fsync(sqe, operation->fd, IORING_FSYNC_DATASYNC);
        break;
    }
    io_uring_sqe_set_data(sqe, operation);
    ++in_kernel_;
  }

  // Entries once placed stay in the ring until the kernel takes them, so a refusal for want of
  // memory is only waited out.
  void Submit() {
    for (;;) {
      const int result = io_uring_submit(&ring_);
      if (result >= 0 || (result != -EINTR && result != -EAGAIN && result != -EBUSY)) return;
      std::this_thread::yield();
    }
  }

  // After the kernel's answer `result` to a piece of `operation`: the next piece, or the end.
  void Advance(Operation* operation, int result) {
    if (result == -EINTR || result == -EAGAIN) return backlog_.push_back(operation);
    if (result < 0) return Finish(operation, -result);
    if (operation->kind == Operation::Kind::kSync) return Finish(operation, 0);
    if (result == 0) return Finish(operation, EIO);  // the file ends before the range does
    operation->done += static_cast<std::size_t>(result);
    if (operation->done < operation->length) return backlog_.push_back(operation);
    Finish(operation, 0);
  }

  void Finish(Operation* operation, int error) {
    IoCallback* callback = operation->callback;
    delete operation;
    callback->IoDone(error);
    const std::lock_guard lock(mutex_);
    if (--operations_ == 0) idle_.notify_all();
  }

  io_uring ring_;
  const int wake_;                // an eventfd the reaper always has a read pending on
  std::uint64_t wake_count_ = 0;  // where that read lands
  std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<Operation*> queue_;  // started by other threads, not yet seen by the reaper
  unsigned long operations_ = 0;  // started, their callbacks not yet returned
  bool woken_ = false;            // a wake-up is on its way to the reaper
  bool stopping_ = false;
  std::deque<Operation*> backlog_;  // the reaper's: waiting for room in the ring
  unsigned in_kernel_ = 0;          // the reaper's: submitted, not yet reaped
  std::thread reaper_;
};

}  // namespace

std::unique_ptr<IoEngine> MakeUringEngine(int& error) {
  io_uring ring{};
  const int result = io_uring_queue_init(kEntries, &ring, 0);
  if (result < 0) {
    error = -result;
    return nullptr;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    error = errno;
    io_uring_queue_exit(&ring);
    return nullptr;
  }
  error = 0;
  return std::make_unique<UringEngine>(ring, wake);
}

}  // namespace vandelor::iscsi::io
