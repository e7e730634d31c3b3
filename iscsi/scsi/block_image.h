// The disk image as the SCSI device sees it: positioned reads and writes, a flush,
// deallocation and a view of which ranges hold data. One real implementation over a file
// descriptor; tests put fakes in its place to cause faults a real file will not produce.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "iscsi/io/io_callback.h"

namespace vandelor::iscsi::io {
class IoEngine;
}

namespace vandelor::iscsi::scsi {

class ReservationStore;
class ImageGateways;

class BlockImage {
 public:
  virtual ~BlockImage() = default;

  virtual std::uint64_t SizeBytes() const = 0;
  // Looks at the file or device again (it may have grown) and returns its size now.
  virtual std::uint64_t RefreshSize() { return SizeBytes(); }
  // The resolved path, the identity the device derives its names from.
  virtual const std::string& Identity() const = 0;
  // The unit in which the image allocates and deallocates space (a power of two, >= 512).
  virtual std::uint32_t AllocationUnit() const = 0;
  // Opened for reading only: the device reports itself write-protected.
  virtual bool ReadOnly() const { return false; }
  // Has `changed` run, on a thread of the image's, whenever its size may have been changed by
  // someone else (a Ceph image resized by another client); RefreshSize then tells the size.
  // An empty function ends that: once the call returns, the last one has run. An image that
  // cannot notice such changes never calls it.
  virtual void WatchSize(std::function<void()> changed) { (void)changed; }
  // Where an image that other targets serve too keeps the persistent reservations they all
  // share; null for an image only this target serves. Throws std::runtime_error naming the
  // image when the shared place cannot be opened.
  virtual std::unique_ptr<ReservationStore> SharedReservations();
  // The gateways serving an image that targets on several hosts serve, and which of them
  // writes it; null for an image only this process serves. Lives as long as the image.
  virtual ImageGateways* Gateways() { return nullptr; }

  // Each returns 0 or an errno value. Reads and writes transfer everything or fail.
  virtual int ReadAt(std::span<std::uint8_t> buffer, std::uint64_t offset) = 0;
  virtual int WriteAt(std::span<const std::uint8_t> buffer, std::uint64_t offset) = 0;
  virtual int Sync() = 0;
  // The same three without waiting: `done` hears 0 or an errno value exactly once, on any
  // thread, possibly before the call returns; the buffer stays alive and untouched until then.
  // A durable write is on stable storage before `done` hears of it (FUA). These run the
  // waiting ones; an image with asynchronous I/O does better.
  virtual void ReadAsync(std::span<std::uint8_t> buffer, std::uint64_t offset,
                         io::IoCallback& done) {
    done.IoDone(ReadAt(buffer, offset));
  }
  virtual void WriteAsync(std::span<const std::uint8_t> buffer, std::uint64_t offset, bool durable,
                          io::IoCallback& done) {
    int error = WriteAt(buffer, offset);
    if (error == 0 && durable) error = Sync();
    done.IoDone(error);
  }
  virtual void SyncAsync(io::IoCallback& done) { done.IoDone(Sync()); }
  // Releases the range; it reads back as zeros afterwards.
  virtual int Deallocate(std::uint64_t offset, std::uint64_t length) = 0;
  // Copies length bytes within the image from one offset to another; afterwards the
  // destination holds what the source held before, overlapping or not (as memmove). `done`
  // tells how many bytes reached the destination, also on failure. This one reads and
  // writes through a buffer; an image that can have the kernel copy does so.
  virtual int Copy(std::uint64_t from, std::uint64_t to, std::uint64_t length, std::uint64_t& done);

  // Whether the bytes at offset are allocated, and where that state ends (at most limit).
  // Returns false when the image cannot tell; the caller then treats it all as allocated.
  virtual bool Extent(std::uint64_t offset, std::uint64_t limit, bool& allocated,
                      std::uint64_t& end) = 0;
  virtual void Prefetch(std::uint64_t offset, std::uint64_t length) = 0;
};

// A path of the form rbd:POOL/IMAGE names a Ceph RBD image, not a file.
inline constexpr std::string_view kRbdPrefix = "rbd:";
inline bool IsRbdPath(std::string_view path) {
  return path.starts_with(kRbdPrefix);
}

// Opens a regular file or a block device read-write, or read-only where it cannot be written
// (a read-only block device, file or file system); an rbd: path through librbd, where the
// build has it. Throws std::runtime_error naming the path.
std::unique_ptr<BlockImage> OpenBlockImage(const std::string& path);
// The same, with its asynchronous I/O done by `engine` rather than the process's shared one;
// the engine outlives the image.
std::unique_ptr<BlockImage> OpenBlockImage(const std::string& path, io::IoEngine& engine);

}  // namespace vandelor::iscsi::scsi
