#include "iscsi/pdu/pdu_stream.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "iscsi/pdu/codec.h"
#include "iscsi/pdu/crc32c.h"

namespace vandelor::iscsi {
namespace {

constexpr std::size_t kReceiveBuffer = 64u << 10;
constexpr std::size_t kDirectReceive = 16u << 10;
constexpr std::size_t kDigestLength = 4;
// Answers with at most this much data are gathered and sent together; larger data is sent from
// where it lies. Gathered answers go out when the stream waits for the peer, or at kFlushAt.
constexpr std::uint32_t kGatherLimit = 16u << 10;
constexpr std::size_t kFlushAt = 256u << 10;

void SetTimeout(int fd, int option, std::chrono::microseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(t.count() % 1000000);
  setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// A digest travels least significant byte first: the host order of x86 and most others.
std::uint32_t DigestOnWire(const std::uint8_t* bytes) {
  std::uint32_t v;
  std::memcpy(&v, bytes, kDigestLength);
  return v;
}

}  // namespace

void PduStream::PrepareSocket() {
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  // Keepalive finds a vanished peer within about two minutes, where the system's default waits
  // two hours: for the times no NOP-In ping runs (between the PDUs of a discovery session).
  const int idle_seconds = 60;
  const int probe_seconds = 10;
  const int probes = 6;
  setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &idle_seconds, sizeof idle_seconds);
  setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &probe_seconds, sizeof probe_seconds);
  setsockopt(fd_, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  // No SO_SNDTIMEO: its time starts again with every send that moves a byte, so it cannot
  // count from the last byte the peer took. SendAll keeps the send limit.
}

PduStream::Ending PduStream::EndingOf(int error) {
  switch (error) {
    case ECONNRESET:
    case EPIPE:
      return Ending::kPeerReset;
    case ETIMEDOUT:
      return Ending::kNoTcpAnswer;
    default:
      return Ending::kFailed;
  }
}

void PduStream::End(Ending why, int error) {
  if (ending_ != Ending::kNone) return;
  ending_ = why;
  ending_error_ = error;
}

std::optional<PduStream::Clock::time_point> PduStream::Deadline() const {
  if (read_deadline_ && pdu_deadline_) return std::min(*read_deadline_, *pdu_deadline_);
  return read_deadline_ ? read_deadline_ : pdu_deadline_;
}

void PduStream::EndByDeadline() {
  // Where both pass at once, the read deadline's line (a login or discovery session out of
  // time) is the one that says more.
  const bool pdu = pdu_deadline_ && (!read_deadline_ || *pdu_deadline_ < *read_deadline_);
  End(pdu ? Ending::kPduStalled : Ending::kReadDeadline);
}

void PduStream::SetReceiveTimeout(std::chrono::microseconds t) {
  if (t == receive_timeout_) return;
  receive_timeout_ = t;
  SetTimeout(fd_, SO_RCVTIMEO, t);
}

PduStream::Wait PduStream::WaitReadable(std::chrono::milliseconds limit, int wake_fd) {
  if (receive_pos_ < receive_end_ || ended_) return Wait::kReadable;
  if (!FlushBeforeWaiting()) return Wait::kReadable;
  if (wake_fd >= 0) return PollWithWake(limit, wake_fd);
  // The wait is the recv that takes the next bytes, bounded by the socket's receive timeout:
  // no system call beyond the recv itself. The timeout is set again only when it drifts from
  // the limit, which in a busy session stays the whole interval; waking early is harmless
  // (the caller waits again for what is left), so a timeout a little under the limit is kept.
  const std::chrono::microseconds want = std::max(limit, std::chrono::milliseconds{1});
  if (receive_timeout_ > want || receive_timeout_ < want - want / 64) SetReceiveTimeout(want);
  if (receive_buffer_.empty()) receive_buffer_.resize(kReceiveBuffer);
  const ssize_t r = recv(fd_, receive_buffer_.data(), receive_buffer_.size(), 0);
  if (r > 0) {
    receive_pos_ = 0;
    receive_end_ = static_cast<std::size_t>(r);
    return Wait::kReadable;
  }
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Wait::kTimedOut;
  End(r == 0 ? Ending::kPeerClosed : EndingOf(errno), r == 0 ? 0 : errno);
  ended_ = true;  // closed or failed: the next read tells
  return Wait::kReadable;
}

PduStream::Wait PduStream::PollWithWake(std::chrono::milliseconds limit, int wake_fd) {
  pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  const int n = poll(p, 2, static_cast<int>(std::max<std::int64_t>(limit.count(), 1)));
  if (n < 0 || n == 0) return Wait::kTimedOut;
  // The wake goes first: answers ready to go are worth more than reading on.
  if ((p[1].revents & POLLIN) != 0) return Wait::kWoken;
  // Readable, closed or failed: the next read tells, and it does not wait.
  return Wait::kReadable;
}

void PduStream::SetReadDeadline(std::chrono::milliseconds from_now) {
  read_deadline_ = std::chrono::steady_clock::now() + from_now;
}

void PduStream::ClearReadDeadline() {
  read_deadline_.reset();
  SetReceiveTimeout(std::chrono::microseconds{0});
}

ssize_t PduStream::RecvOnce(void* buf, std::size_t n) {
  if (ended_ || !FlushBeforeWaiting()) return 0;
  const auto deadline = Deadline();
  for (;;) {
    if (deadline) {
      // The socket's timeout applies to each recv; what is left of the deadline bounds them
      // all. It is set again only when it would overshoot by more than a 64th of what is left
      // (or stop far short of it), so reading a large segment costs no extra system call per
      // recv; waking early only means looking again.
      const auto left = std::chrono::ceil<std::chrono::microseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        EndByDeadline();
        errno = ETIMEDOUT;
        return -1;
      }
      if (receive_timeout_.count() == 0 || receive_timeout_ > left + left / 64 ||
          receive_timeout_ < left / 2) {
        SetReceiveTimeout(left);
      }
    }
    const ssize_t r = recv(fd_, buf, n, 0);
    if (r > 0) return r;
    if (r == 0) {
      End(Ending::kPeerClosed);
      return r;
    }
    if (errno == EINTR) return r;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      End(EndingOf(errno), errno);
      return r;
    }
    // Timed out: the deadline, if any, is looked at again above. Without one a PDU may take
    // as long as it takes; the timeout left from waiting for its start does not end it.
  }
}

bool PduStream::ReadFull(void* buf, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(buf);
  while (n > 0) {
    const ssize_t r = RecvOnce(p, n);
    if (r > 0) {
      p += r;
      n -= static_cast<std::size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

bool PduStream::Receive(void* dest, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(dest);
  const std::size_t have = receive_end_ - receive_pos_;
  if (have > 0) {
    const std::size_t take = std::min(have, n);
    std::memcpy(p, receive_buffer_.data() + receive_pos_, take);
    receive_pos_ += take;
    p += take;
    n -= take;
  }
  if (n == 0) return true;
  receive_pos_ = receive_end_ = 0;
  // Large data goes straight to where it belongs; small PDUs come many to one recv.
  if (n >= kDirectReceive) return ReadFull(p, n);
  if (receive_buffer_.empty()) receive_buffer_.resize(kReceiveBuffer);
  while (n > 0) {
    const ssize_t r = RecvOnce(receive_buffer_.data(), receive_buffer_.size());
    if (r > 0) {
      const std::size_t take = std::min(static_cast<std::size_t>(r), n);
      std::memcpy(p, receive_buffer_.data(), take);
      receive_pos_ = take;
      receive_end_ = static_cast<std::size_t>(r);
      p += take;
      n -= take;
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

PduStream::Result PduStream::ReadHeader(Bhs& bhs) {
  data_pending_ = false;
  pdu_deadline_.reset();
  // The PDU's time starts with its first byte: how long a peer may wait before beginning one
  // is its owner's to bound (pings, the login's deadline). Once begun, a PDU must be whole
  // within the limit, in every phase: a peer that sends part of one and stops would otherwise
  // hold its session, which no ping reaches in the middle of a PDU.
  if (!Receive(bhs.bytes.data(), 1)) return Result::kEnded;
  pdu_began_ = Clock::now();
  if (pdu_limit_.count() > 0) pdu_deadline_ = pdu_began_ + pdu_limit_;
  if (!Receive(bhs.bytes.data() + 1, kBhsLength - 1)) return Result::kEnded;
  ahs_.resize(bhs.total_ahs_length());
  if (!ahs_.empty() && !Receive(ahs_.data(), ahs_.size())) return Result::kEnded;
  if (header_digest_) {
    std::uint8_t digest[kDigestLength];
    if (!Receive(digest, kDigestLength)) return Result::kEnded;
    std::uint32_t crc = Crc32cUpdate(kCrc32cInit, bhs.bytes.data(), kBhsLength);
    crc = Crc32cFinish(Crc32cUpdate(crc, ahs_.data(), ahs_.size()));
    // Lengths in a damaged header cannot be trusted: the stream is lost.
    if (DigestOnWire(digest) != crc) return Result::kDigestError;
  }
  pending_length_ = bhs.data_segment_length();
  data_pending_ = pending_length_ > 0;  // no data, no padding, no digest
  if (!data_pending_) pdu_deadline_.reset();
  return Result::kOk;
}

PduStream::Result PduStream::ReadData(std::uint8_t* dest) {
  data_pending_ = false;
  const Result result = ReadSegment(dest);
  pdu_deadline_.reset();  // the PDU is whole, or the stream is lost
  return result;
}

PduStream::Result PduStream::ReadSegment(std::uint8_t* dest) {
  const std::uint32_t length = pending_length_;
  if (length > 0 && !Receive(dest, length)) return Result::kEnded;
  std::uint8_t pad[4] = {};
  const std::uint32_t pad_length = PadLength(length);
  if (pad_length > 0 && !Receive(pad, pad_length)) return Result::kEnded;
  if (data_digest_ && length > 0) {
    std::uint8_t digest[kDigestLength];
    if (!Receive(digest, kDigestLength)) return Result::kEnded;
    std::uint32_t crc = Crc32cUpdate(kCrc32cInit, dest, length);
    crc = Crc32cFinish(Crc32cUpdate(crc, pad, pad_length));
    if (DigestOnWire(digest) != crc) return Result::kDigestError;
  }
  return Result::kOk;
}

PduStream::Result PduStream::ReadData() {
  scratch_.resize(pending_length_);
  return ReadData(scratch_.data());
}

bool PduStream::Send(Bhs& bhs, const std::uint8_t* data, std::uint32_t length, bool more) {
  if (send_failed_) return false;
  // The length field has 24 bits: a longer segment cut to them would desynchronise the stream.
  if (length > kMaxDataSegment) {
    errno = EMSGSIZE;
    return false;
  }
  bhs.set_data_segment_length(length);
  static const std::uint8_t kZeros[4] = {};
  std::uint32_t header_digest = 0;
  std::uint32_t data_digest = 0;
  const std::uint32_t pad = PadLength(length);
  if (header_digest_) header_digest = Crc32c(bhs.bytes.data(), kBhsLength);
  if (data_digest_ && length > 0) {
    const std::uint32_t crc = Crc32cUpdate(kCrc32cInit, data, length);
    data_digest = Crc32cFinish(Crc32cUpdate(crc, kZeros, pad));
  }
  if (length <= kGatherLimit) {
    // Copied behind what is already waiting: a few bytes copied cost less than a system call.
    const auto append = [this](const void* p, std::size_t n) {
      const auto* b = static_cast<const std::uint8_t*>(p);
      out_.insert(out_.end(), b, b + n);
    };
    append(bhs.bytes.data(), kBhsLength);
    if (header_digest_) append(&header_digest, kDigestLength);
    if (length > 0) {
      append(data, length);
      append(kZeros, pad);
      if (data_digest_) append(&data_digest, kDigestLength);
    }
    return out_.size() < kFlushAt || Flush();
  }
  // A large segment goes from where it lies, together with what is waiting.
  iovec iov[6];
  int n = 0;
  if (!out_.empty()) iov[n++] = {out_.data(), out_.size()};
  iov[n++] = {bhs.bytes.data(), kBhsLength};
  if (header_digest_) iov[n++] = {&header_digest, kDigestLength};
  iov[n++] = {const_cast<std::uint8_t*>(data), length};
  if (pad > 0) iov[n++] = {const_cast<std::uint8_t*>(kZeros), pad};
  if (data_digest_) iov[n++] = {&data_digest, kDigestLength};
  const bool sent = SendAll(iov, n, more);
  out_.clear();
  return sent;
}

bool PduStream::Flush() {
  if (out_.empty()) return true;
  iovec iov{out_.data(), out_.size()};
  const bool sent = SendAll(&iov, 1, false);
  out_.clear();
  return sent;
}

bool PduStream::SendAll(iovec* iov, int count, bool more) {
  if (send_failed_) return false;
  // Whatever fails here fails every later send too: a peer that stopped taking data would
  // otherwise cost the whole limit again for every flush of a long answer.
  send_failed_ = true;
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<std::size_t>(count);
  // Never blocking in the send: the limit counts from the last byte the peer took, which a
  // blocking send's timeout, restarting with every byte it moves, cannot.
  const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
  std::optional<Clock::time_point> progress;  // set once a send has had to wait
  int queued = 0;
  while (msg.msg_iovlen > 0) {
    const ssize_t w = sendmsg(fd_, &msg, flags);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        End(EndingOf(errno), errno);
        return false;
      }
      if (!progress) {
        progress = std::chrono::steady_clock::now();
        queued = Unacknowledged();
      }
      if (!WaitWritable(*progress, queued)) return false;
      continue;
    }
    if (progress) {
      progress = std::chrono::steady_clock::now();
      queued = Unacknowledged();
    }
    auto left = static_cast<std::size_t>(w);
    while (msg.msg_iovlen > 0 && left >= msg.msg_iov[0].iov_len) {
      left -= msg.msg_iov[0].iov_len;
      ++msg.msg_iov;
      --msg.msg_iovlen;
    }
    if (msg.msg_iovlen > 0) {
      msg.msg_iov[0].iov_base = static_cast<std::uint8_t*>(msg.msg_iov[0].iov_base) + left;
      msg.msg_iov[0].iov_len -= left;
    }
  }
  send_failed_ = false;
  return true;
}

bool PduStream::WaitWritable(Clock::time_point& progress, int& queued) {
  // How often the bytes the peer acknowledged are looked at. The socket wakes a writer only
  // once a good part of its buffer is free, so a peer taking a little at a time would look
  // stalled when it is not.
  const auto look_every = std::clamp<std::chrono::milliseconds>(
      send_limit_ / 16, std::chrono::milliseconds{1}, std::chrono::milliseconds{1000});
  for (;;) {
    int timeout_ms = -1;
    if (send_limit_.count() > 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          progress + send_limit_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        End(Ending::kSendStalled);
        errno = ETIMEDOUT;
        return false;
      }
      timeout_ms = static_cast<int>(std::min(left, look_every).count());
    }
    pollfd p{fd_, POLLOUT, 0};
    const int n = poll(&p, 1, timeout_ms);
    if (n > 0) return true;  // room, or an error the next send tells
    if (n < 0 && errno != EINTR) {
      End(Ending::kFailed, errno);
      return false;
    }
    const int unacknowledged = Unacknowledged();
    if (unacknowledged < queued) progress = std::chrono::steady_clock::now();
    queued = unacknowledged;
  }
}

int PduStream::Unacknowledged() const {
  int bytes = 0;
  if (ioctl(fd_, SIOCOUTQ, &bytes) != 0) return 0;
  return bytes;
}

bool PduStream::FlushBeforeWaiting() {
  if (out_.empty()) return true;
  const auto began = std::chrono::steady_clock::now();
  const bool sent = Flush();
  // The time the peer spends taking our answers (bounded by the send limit) is not time it
  // left a PDU unfinished.
  if (pdu_deadline_) *pdu_deadline_ += std::chrono::steady_clock::now() - began;
  if (sent) return true;
  ended_ = true;  // the peer cannot be answered: reading on would only serve it in vain
  return false;
}

}  // namespace vandelor::iscsi
