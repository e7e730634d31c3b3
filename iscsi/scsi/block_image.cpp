#include "iscsi/scsi/block_image.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "iscsi/io/blocking_io.h"
#include "iscsi/io/flush_group.h"
#include "iscsi/io/io_engine.h"
#include "iscsi/scsi/reservation_store.h"
#if VANDELOR_HAVE_RBD
#include "iscsi/scsi/rbd_image.h"
#endif

namespace vandelor::iscsi::scsi {
namespace {

std::string ErrnoText(int error) {
  return std::strerror(error);
}

bool Overlap(std::uint64_t from, std::uint64_t to, std::uint64_t length) {
  return from < to + length && to < from + length;
}

// The written half of a durable write: on success it joins the next flush.
class DurableWrite final : public io::IoCallback {
 public:
  DurableWrite(io::FlushGroup& flushes, io::IoCallback& done) : flushes_(flushes), done_(done) {}
  void IoDone(int error) override {
    io::FlushGroup& flushes = flushes_;
    io::IoCallback& done = done_;
    delete this;
    if (error != 0) return done.IoDone(error);
    flushes.Join(done);
  }

 private:
  io::FlushGroup& flushes_;
  io::IoCallback& done_;
};

class FdImage final : public BlockImage {
 public:
  FdImage(int fd, std::uint64_t size, bool block_device, bool read_only, std::string identity,
          std::uint32_t unit, io::IoEngine& engine)
      : engine_(engine),
        fd_(fd),
        flushes_(engine, fd),
        size_(size),
        block_device_(block_device),
        read_only_(read_only),
        identity_(std::move(identity)),
        unit_(unit) {}
  ~FdImage() override { ::close(fd_); }
  FdImage(const FdImage&) = delete;
  FdImage& operator=(const FdImage&) = delete;

  std::uint64_t SizeBytes() const override { return size_.load(std::memory_order_relaxed); }
  std::uint64_t RefreshSize() override {
    std::uint64_t size = 0;
    struct stat st {};
    if (block_device_) {
      if (::ioctl(fd_, BLKGETSIZE64, &size) != 0) return SizeBytes();
    } else if (::fstat(fd_, &st) == 0) {
      size = static_cast<std::uint64_t>(st.st_size);
    } else {
      return SizeBytes();
    }
    size_.store(size, std::memory_order_relaxed);
    return size;
  }
  const std::string& Identity() const override { return identity_; }
  std::uint32_t AllocationUnit() const override { return unit_; }
  bool ReadOnly() const override { return read_only_; }

  int ReadAt(std::span<std::uint8_t> buffer, std::uint64_t offset) override {
    return io::ReadFully(fd_, buffer, offset);
  }
  int WriteAt(std::span<const std::uint8_t> buffer, std::uint64_t offset) override {
    return io::WriteFully(fd_, buffer, offset);
  }
  int Sync() override { return io::DataSync(fd_); }

  // What the page cache holds is copied at once, on the caller's thread, as a waiting read
  // would: handing it to the engine would only add a trip to another thread. Only what must
  // come from the disk goes to the engine.
  void ReadAsync(std::span<std::uint8_t> buffer, std::uint64_t offset,
                 io::IoCallback& done) override {
    const std::size_t cached = ReadCached(buffer, offset);
    if (cached == buffer.size()) return done.IoDone(0);
    engine_.Read(fd_, buffer.subspan(cached), offset + cached, done);
  }
  // A durable write is a plain write, then the file's next flush (see FlushGroup).
  //
  // Whole pages are written on the caller's thread: the kernel copies them into the page cache
  // without reading anything first, which costs less than the trips to the engine's thread and
  // back (ext4 has no non-blocking buffered writes to try first, as reads do). A write of part
  // of a page may have to read the rest of it from the disk, so it goes to the engine.
  void WriteAsync(std::span<const std::uint8_t> buffer, std::uint64_t offset, bool durable,
                  io::IoCallback& done) override {
    io::IoCallback& written = durable ? *new DurableWrite(flushes_, done) : done;
    if (WholePages(buffer.size(), offset))
      return written.IoDone(io::WriteFully(fd_, buffer, offset));
    engine_.Write(fd_, buffer, offset, false, written);
  }
  void SyncAsync(io::IoCallback& done) override { flushes_.Join(done); }

  int Deallocate(std::uint64_t offset, std::uint64_t length) override {
    if (length == 0) return 0;
    if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(length)) == 0) {
      return 0;
    }
    const int error = errno;
    if (error != EOPNOTSUPP && error != ENOSYS && error != EINVAL) return error;
    if (block_device_) {
      std::uint64_t range[2] = {offset, length};
      if (::ioctl(fd_, BLKZEROOUT, range) == 0) return 0;
    }
    return WriteZeros(offset, length);
  }

  bool Extent(std::uint64_t offset, std::uint64_t limit, bool& allocated,
              std::uint64_t& end) override {
    if (block_device_) return false;
    const off_t data = ::lseek(fd_, static_cast<off_t>(offset), SEEK_DATA);
    if (data < 0) {
      if (errno != ENXIO) return false;
      allocated = false;  // nothing but a hole up to the end of the file
      end = limit;
      return true;
    }
    if (static_cast<std::uint64_t>(data) > offset) {
      allocated = false;
      end = std::min<std::uint64_t>(static_cast<std::uint64_t>(data), limit);
      return true;
    }
    const off_t hole = ::lseek(fd_, static_cast<off_t>(offset), SEEK_HOLE);
    if (hole < 0) return false;
    allocated = true;
    end = std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), limit);
    if (end <= offset) end = limit;  // a hole appeared meanwhile: report what was seen
    return true;
  }

  // The kernel copies within the file (sharing extents where the file system can), sparing
  // the trip through user space. It refuses overlapping ranges and some files and file
  // systems; those, and block devices, take the buffered copy.
  int Copy(std::uint64_t from, std::uint64_t to, std::uint64_t length,
           std::uint64_t& done) override {
    done = 0;
    if (block_device_ || Overlap(from, to, length)) {
      return BlockImage::Copy(from, to, length, done);
    }
    while (done < length) {
      auto in = static_cast<loff_t>(from + done);
      auto out = static_cast<loff_t>(to + done);
      const ssize_t n = ::copy_file_range(fd_, &in, fd_, &out, length - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
            errno == EBADF) {
          std::uint64_t rest = 0;
          const int error = BlockImage::Copy(from + done, to + done, length - done, rest);
          done += rest;
          return error;
        }
        return errno;
      }
      if (n == 0) return EIO;  // the image shrank under us
      done += static_cast<std::uint64_t>(n);
    }
    return 0;
  }

  void Prefetch(std::uint64_t offset, std::uint64_t length) override {
    ::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(length),
                    POSIX_FADV_WILLNEED);
  }

 private:
  // How many bytes from the start of the range were copied without waiting for the disk.
  static bool WholePages(std::size_t length, std::uint64_t offset) {
    static const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    return length > 0 && (offset | length) % page == 0;
  }

  std::size_t ReadCached(std::span<std::uint8_t> buffer, std::uint64_t offset) {
    if (!nowait_.load(std::memory_order_relaxed)) return 0;
    for (;;) {
      iovec whole{buffer.data(), buffer.size()};
      const ssize_t n = ::preadv2(fd_, &whole, 1, static_cast<off_t>(offset), RWF_NOWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      // A file system or device without non-blocking reads would refuse every one: stop
      // asking.
      if (errno == EOPNOTSUPP) nowait_.store(false, std::memory_order_relaxed);
      return 0;
    }
  }

  int WriteZeros(std::uint64_t offset, std::uint64_t length) {
    static const std::array<std::uint8_t, 65536> kZeros{};
    while (length > 0) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(length, kZeros.size()));
      if (const int error = WriteAt(std::span(kZeros.data(), n), offset)) return error;
      offset += n;
      length -= n;
    }
    return 0;
  }

  io::IoEngine& engine_;
  const int fd_;
  io::FlushGroup flushes_;
  std::atomic<std::uint64_t> size_;
  std::atomic<bool> nowait_{true};
  const bool block_device_;
  const bool read_only_;
  const std::string identity_;
  const std::uint32_t unit_;
};

std::uint32_t ClampUnit(std::uint64_t unit) {
  std::uint32_t result = 512;
  while (result < 4096 && result < unit) result *= 2;
  return result;
}

}  // namespace

// A chunk at a time; backwards when the destination lies after an overlapping source, so no
// chunk is read after it was overwritten.
std::unique_ptr<ReservationStore> BlockImage::SharedReservations() {
  return nullptr;
}

int BlockImage::Copy(std::uint64_t from, std::uint64_t to, std::uint64_t length,
                     std::uint64_t& done) {
  constexpr std::uint64_t kChunk = 1 << 20;
  done = 0;
  if (length == 0 || from == to) {
    done = length;
    return 0;
  }
  const bool backwards = to > from && Overlap(from, to, length);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(length, kChunk)));
  for (std::uint64_t left = length; left > 0;) {
    const std::uint64_t n = std::min(left, kChunk);
    const std::uint64_t at = backwards ? left - n : length - left;
    const auto chunk = std::span(buffer.data(), static_cast<std::size_t>(n));
    if (const int error = ReadAt(chunk, from + at)) return error;
    if (const int error = WriteAt(chunk, to + at)) return error;
    left -= n;
    // Copying backwards fills the destination from its end: only a forward copy has a
    // prefix in place.
    if (!backwards) done = length - left;
  }
  done = length;
  return 0;
}

std::unique_ptr<BlockImage> OpenBlockImage(const std::string& path) {
  return OpenBlockImage(path, io::SharedIoEngine());
}

std::unique_ptr<BlockImage> OpenBlockImage(const std::string& path, io::IoEngine& engine) {
  if (IsRbdPath(path)) {
#if VANDELOR_HAVE_RBD
    // librbd runs the image's I/O on threads of its own: the engine has no part in it.
    return OpenRbdImage(path.substr(kRbdPrefix.size()));
#else
    throw std::runtime_error("image " + path +
                             " cannot be opened: this build cannot serve rbd: paths (it was "
                             "built without librbd)");
#endif
  }
  bool read_only = false;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    // An image that may be read but not written is served write-protected, rather than as
    // a disk whose every write fails.
    if (error == EROFS || error == EACCES || error == EPERM) {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      read_only = fd >= 0;
    }
    if (fd < 0)
      throw std::runtime_error("image " + path + " cannot be opened: " + ErrnoText(error));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::runtime_error("image " + path + " cannot be examined: " + ErrnoText(error));
  }
  std::uint64_t size = 0;
  std::uint32_t unit = 512;
  const bool block_device = S_ISBLK(st.st_mode);
  if (block_device) {
    if (::ioctl(fd, BLKGETSIZE64, &size) != 0) {
      const int error = errno;
      ::close(fd);
      throw std::runtime_error("image " + path + " cannot be measured: " + ErrnoText(error));
    }
    unsigned int physical = 512;
    if (::ioctl(fd, BLKPBSZGET, &physical) == 0) unit = ClampUnit(physical);
    int device_read_only = 0;
    if (::ioctl(fd, BLKROGET, &device_read_only) == 0 && device_read_only != 0) read_only = true;
  } else if (S_ISREG(st.st_mode)) {
    size = static_cast<std::uint64_t>(st.st_size);
    unit = ClampUnit(static_cast<std::uint64_t>(st.st_blksize));
  } else {
    ::close(fd);
    throw std::runtime_error("image " + path +
                             " cannot be served: it is neither a regular file nor a block device");
  }
  std::string identity = path;
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    identity = resolved;
    std::free(resolved);
  }
  return std::make_unique<FdImage>(fd, size, block_device, read_only, std::move(identity), unit,
                                   engine);
}

}  // namespace vandelor::iscsi::scsi
