// Reads, writes and flushes of file descriptors that do not hold up the thread asking for them.
// One engine serves the whole process: io_uring where the kernel grants it, otherwise a small
// pool of threads that make the waiting system calls.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "iscsi/io/io_callback.h"

namespace vandelor::iscsi::io {

class IoEngine {
 public:
  virtual ~IoEngine() = default;

  // "io_uring" or "threads", for the start banner.
  virtual const char* Name() const = 0;

  // Each transfers the whole buffer or fails: a short transfer is continued where it stopped,
  // and a read that meets the end of the file fails with EIO. `done` hears 0 or an errno value
  // exactly once, on the engine's thread or, for an empty buffer, before the call returns. The
  // buffer, the descriptor and `done` stay valid until then. Any thread may call these, also a
  // callback of the engine's own.
  virtual void Read(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset,
                    IoCallback& done) = 0;
  // A durable write is on stable storage (as after fdatasync) before `done` hears of it.
  virtual void Write(int fd, std::span<const std::uint8_t> buffer, std::uint64_t offset,
                     bool durable, IoCallback& done) = 0;
  // fdatasync.
  virtual void Sync(int fd, IoCallback& done) = 0;
};

// The engine every image shares, made on first use and ended when the process exits (after what
// is in flight then has completed).
IoEngine& SharedIoEngine();
// Why the shared engine is the pool of threads: the errno value io_uring's setup failed with,
// or 0 when it is io_uring. Makes the engine if nothing has yet.
int SharedIoEngineRefusal();

// An io_uring engine, or else the pool of threads when the kernel refuses io_uring (disabled by
// sysctl, filtered by seccomp, short of locked memory).
// `refusal`, when given, gets io_uring's setup error (0 when it is io_uring).
std::unique_ptr<IoEngine> MakeIoEngine(int* refusal = nullptr);
// The io_uring engine, or null with `error` set to the errno value io_uring's setup failed with.
std::unique_ptr<IoEngine> MakeUringEngine(int& error);
// The pool, whose threads are started on its first operation.
std::unique_ptr<IoEngine> MakeThreadEngine(unsigned threads = 16);

}  // namespace vandelor::iscsi::io
