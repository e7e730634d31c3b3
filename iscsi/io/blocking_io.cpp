#include "iscsi/io/blocking_io.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace vandelor::iscsi::io {

int ReadFully(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n =
        ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // the file ends before the range does
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int WriteFully(int fd, std::span<const std::uint8_t> buffer, std::uint64_t offset, bool durable) {
  // RWF_DSYNC makes each piece durable as it is written, so a write split in pieces needs no
  // flush of its own afterwards, and other dirty pages of the file are not waited for.
  const int flags = durable ? RWF_DSYNC : 0;
  std::size_t done = 0;
  while (done < buffer.size()) {
    iovec piece{const_cast<std::uint8_t*>(buffer.data() + done), buffer.size() - done};
    const ssize_t n = ::pwritev2(fd, &piece, 1, static_cast<off_t>(offset + done), flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int DataSync(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace vandelor::iscsi::io
