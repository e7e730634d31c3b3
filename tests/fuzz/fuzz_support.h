// What the fuzz targets share: taking typed values from the input, a socket pair whose far end
// plays the initiator, and a disk image that lives in memory.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "iscsi/scsi/disk.h"
#include "iscsi/state_folder.h"

namespace vandelor::fuzz {

// Stops the run with a message when a property of the code under test does not hold: libFuzzer
// keeps the input that did it, and the replay build fails on it.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "fuzz property violated: %s\n", what);
  std::abort();
}
#define FUZZ_CHECK(cond)                        \
  do {                                          \
    if (!(cond)) ::vandelor::fuzz::Fail(#cond); \
  } while (false)

// Takes values from the front of the input; past its end everything reads as zero, so every
// input means something.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}

  bool empty() const { return pos_ >= data_.size(); }
  std::size_t left() const { return data_.size() - pos_; }

  std::uint8_t Byte() { return pos_ < data_.size() ? data_[pos_++] : 0; }
  bool Bit() { return (Byte() & 1) != 0; }
  template <typename T>
  T Number() {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | Byte());
    return v;
  }
  // A value in [0, limit]: most of the input's bytes land inside the range.
  std::uint32_t UpTo(std::uint32_t limit) {
    const auto v = Number<std::uint32_t>();
    return limit == 0xFFFFFFFFu ? v : v % (limit + 1);
  }
  std::span<const std::uint8_t> Take(std::size_t n) {
    n = std::min(n, left());
    const auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::span<const std::uint8_t> Rest() { return Take(left()); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Two connected stream sockets, like a TCP connection without the network.
struct SocketPair {
  int ours = -1;    // the initiator's end
  int theirs = -1;  // the end the code under test reads

  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) Fail("socketpair");
    ours = fds[0];
    theirs = fds[1];
  }
  ~SocketPair() {
    if (ours >= 0) ::close(ours);
    if (theirs >= 0) ::close(theirs);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  // Room for a whole input in the socket, so it can be written before anything reads it.
  void Widen(int bytes) {
    ::setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    ::setsockopt(theirs, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  // Writes all of `bytes` from our end without blocking; false when they do not fit.
  bool WriteAll(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n =
          ::send(ours, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  int TakeTheirs() {
    const int fd = theirs;
    theirs = -1;
    return fd;
  }
};

// The initiator's side on a thread of its own: sends the input, closes its sending half, and
// reads every reply until the other end closes (so the code under test never blocks on a full
// socket), keeping the first `keep` bytes of them.
class Initiator {
 public:
  Initiator(int fd, std::vector<std::uint8_t> input, std::size_t keep = 0)
      : fd_(fd), input_(std::move(input)), keep_(keep), thread_([this] { Pump(); }) {}
  ~Initiator() {
    Finish();
    ::close(fd_);
  }
  Initiator(const Initiator&) = delete;
  Initiator& operator=(const Initiator&) = delete;

  // Waits until the other end has closed. The replies, and whether they were kept whole.
  const std::vector<std::uint8_t>& Finish() {
    if (thread_.joinable()) thread_.join();
    return replies_;
  }
  bool kept_all() const { return kept_all_; }

 private:
  void Pump() {
    std::size_t sent = 0;
    bool sending = true;
    if (input_.empty()) {
      ::shutdown(fd_, SHUT_WR);
      sending = false;
    }
    std::uint8_t sink[65536];
    for (;;) {
      pollfd p{fd_, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
        const ssize_t n =
            ::send(fd_, input_.data() + sent, input_.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += static_cast<std::size_t>(n);
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == input_.size()) {
          ::shutdown(fd_, SHUT_WR);
          sending = false;
        }
      }
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;  // they closed
        if (n > 0 && kept_all_) {
          if (replies_.size() + static_cast<std::size_t>(n) <= keep_) {
            replies_.insert(replies_.end(), sink, sink + n);
          } else {
            kept_all_ = false;
          }
        }
      }
    }
  }

  int fd_;
  std::vector<std::uint8_t> input_;
  std::size_t keep_;
  std::vector<std::uint8_t> replies_;
  bool kept_all_ = true;
  std::thread thread_;
};

// A disk image in memory (a memfd), reachable by a path as the disk wants one, and a state
// folder for the disk's persistent reservations and sanitize mark, private (in /dev/shm where
// there is one). Both are wiped for each input, so the same input always meets the same disk.
class MemoryImage {
 public:
  explicit MemoryImage(std::uint64_t bytes) : bytes_(bytes) {
    fd_ = ::memfd_create("vandelor-fuzz-image", MFD_CLOEXEC);
    if (fd_ < 0) Fail("memfd_create");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
    std::string dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    dir += "/vandelor-fuzz-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) Fail("mkdtemp");
    dir_ = dir;
    state_ = iscsi::StateFolder::Open(dir_);
    Wipe();
  }
  ~MemoryImage() {
    ::close(fd_);
    RemoveState();
    state_.reset();
    ::rmdir(dir_.c_str());
  }
  MemoryImage(const MemoryImage&) = delete;
  MemoryImage& operator=(const MemoryImage&) = delete;

  const std::string& path() const { return path_; }
  const std::shared_ptr<const iscsi::StateFolder>& state() const { return state_; }
  std::uint64_t bytes() const { return bytes_; }
  void Wipe() {
    if (::ftruncate(fd_, 0) != 0 || ::ftruncate(fd_, static_cast<off_t>(bytes_)) != 0) {
      Fail("ftruncate of the memory image");
    }
    RemoveState();
  }
  std::vector<std::uint8_t> Read(std::uint64_t offset, std::size_t length) const {
    std::vector<std::uint8_t> out(length);
    if (::pread(fd_, out.data(), length, static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(length)) {
      Fail("pread of the memory image");
    }
    return out;
  }

 private:
  // A sanitize mark left by one input would start the next one's disk out failed.
  void RemoveState() {
    for (const std::string& name :
         {iscsi::ReservationFileName(path_), iscsi::SanitizeMarkName(path_)}) {
      state_->Remove(name);
      state_->ClearTemporaries(name);
    }
  }

  std::uint64_t bytes_;
  int fd_ = -1;
  std::string path_;
  std::string dir_;
  std::shared_ptr<const iscsi::StateFolder> state_;
};

// A file in memory, reached by a path as the config readers want one.
class MemoryFile {
 public:
  MemoryFile() {
    fd_ = ::memfd_create("config.xml", MFD_CLOEXEC);
    if (fd_ < 0) Fail("memfd_create");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  const std::string& path() const { return path_; }
  // Makes `bytes` the whole file.
  const std::string& Hold(std::span<const std::uint8_t> bytes) {
    if (::ftruncate(fd_, 0) != 0 ||
        ::pwrite(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
      Fail("writing the memory file");
    }
    return path_;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// The console writes to stdout; thousands of lines a second would slow the fuzzer to a crawl.
// VANDELOR_FUZZ_CONSOLE=1 keeps them (to read what an input does).
inline void SilenceStdout() {
  const char* keep = std::getenv("VANDELOR_FUZZ_CONSOLE");
  if (keep != nullptr && std::strcmp(keep, "1") == 0) return;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
}

}  // namespace vandelor::fuzz
