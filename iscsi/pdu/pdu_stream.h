// One connection's PDUs as a stream: reading a whole PDU (header, additional header segments,
// data, padding and digests) and sending one. It owns the receive buffer and the read
// deadline; the socket stays its owner's.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "iscsi/pdu/bhs.h"

namespace vandelor::iscsi {

class PduStream {
 public:
  explicit PduStream(int fd) : fd_(fd) {}

  // TCP_NODELAY and keepalive.
  void PrepareSocket();
  // How long a PDU may take from its first byte to its last, and how long the peer may take
  // none of what is sent; zero is no limit (the default). Either one passed ends the stream.
  void SetLimits(std::chrono::milliseconds pdu, std::chrono::milliseconds send) {
    pdu_limit_ = pdu;
    send_limit_ = send;
  }
  enum class Wait {
    kReadable,  // bytes are here (or the peer closed, or the socket failed: the next read tells)
    kTimedOut,  // the time ran out (or a signal came)
    kWoken,     // `wake_fd` became readable first
  };
  // Waits up to `limit` for the next PDU to begin, taking in what has come. Timed by the
  // socket's receive timeout, so a busy connection pays no system call for it; with a
  // `wake_fd` (its owner's news from other threads) it polls both instead.
  Wait WaitReadable(std::chrono::milliseconds limit, int wake_fd = -1);
  // When the PDU read last began to arrive (its first byte), read once per PDU anyway.
  std::chrono::steady_clock::time_point pdu_began() const { return pdu_began_; }
  // Digests cover every PDU from the next one on.
  void SetDigests(bool header, bool data) {
    header_digest_ = header;
    data_digest_ = data;
  }

  // Every recv ends by the deadline while one is set; timed_out() tells a read that did.
  void SetReadDeadline(std::chrono::milliseconds from_now);
  void ClearReadDeadline();
  bool timed_out() const { return ending_ == Ending::kReadDeadline; }

  // Why the stream ended, once it has: the first reason seen, for the console line that tells.
  enum class Ending {
    kNone,
    kPeerClosed,    // an orderly close
    kPeerReset,     // ECONNRESET, or EPIPE on sending
    kNoTcpAnswer,   // ETIMEDOUT: keepalive probes or retransmissions went unanswered
    kReadDeadline,  // SetReadDeadline's time passed
    kPduStalled,    // a PDU begun was not whole within the PDU limit
    kSendStalled,   // the peer took nothing for the send limit
    kFailed,        // another socket error: ending_error()
  };
  Ending ending() const { return ending_; }
  int ending_error() const { return ending_error_; }
  // The ending a failed recv or send with `error` (an errno) means.
  static Ending EndingOf(int error);

  enum class Result {
    kOk,
    kEnded,        // the peer closed, the socket failed, or a deadline passed (see ending())
    kDigestError,  // the digest does not match: the stream cannot be trusted any more
  };

  // The next PDU's header and additional header segments (see ahs()).
  Result ReadHeader(Bhs& bhs);
  std::span<const std::uint8_t> ahs() const { return ahs_; }

  // The data segment of the PDU whose header was read last: at most once, either into
  // `dest` (data_segment_length bytes) or into the stream's own buffer (see data()).
  bool data_pending() const { return data_pending_; }
  Result ReadData(std::uint8_t* dest);
  Result ReadData();
  // Leaves the data segment unread: only for a connection about to end.
  void ForgetData() {
    data_pending_ = false;
    pdu_deadline_.reset();
  }
  // What the last ReadData() without a destination read; valid until the next read.
  std::span<const std::uint8_t> data() const { return scratch_; }

  // Sends a header with its data (padding and digests added); `more` tells the kernel that
  // another PDU follows at once. The data segment length is set from `length`; a segment past
  // the 24-bit field's reach is not sent (false, EMSGSIZE) rather than cut.
  // PDUs with little data are gathered and leave together before the stream next waits for
  // the peer (any read that has to wait), so the answers to commands that came together go
  // out in one system call; a failure to send them then ends the reading. Flush() sends what
  // is gathered now, as before closing.
  bool Send(Bhs& bhs, const std::uint8_t* data, std::uint32_t length, bool more = false);
  bool Flush();

 private:
  using Clock = std::chrono::steady_clock;
  void SetReceiveTimeout(std::chrono::microseconds t);
  void End(Ending why, int error = 0);
  // The nearer of the read deadline and the PDU's; which one passed, when it has.
  std::optional<Clock::time_point> Deadline() const;
  void EndByDeadline();
  bool SendAll(iovec* iov, int count, bool more);
  // Waits until the socket may take more; false when the peer has taken nothing since
  // `progress` for the send limit. `queued` is what the peer had not acknowledged at the last
  // look.
  bool WaitWritable(Clock::time_point& progress, int& queued);
  // Bytes sent that the peer has not acknowledged yet (0 when the socket cannot tell).
  int Unacknowledged() const;
  Result ReadSegment(std::uint8_t* dest);
  bool FlushBeforeWaiting();
  // Polls the socket and `wake_fd` for up to `limit`.
  Wait PollWithWake(std::chrono::milliseconds limit, int wake_fd);
  ssize_t RecvOnce(void* buf, std::size_t n);
  bool ReadFull(void* buf, std::size_t n);
  bool Receive(void* dest, std::size_t n);

  int fd_;
  bool header_digest_ = false;
  bool data_digest_ = false;
  std::chrono::milliseconds pdu_limit_{0};
  std::chrono::milliseconds send_limit_{0};
  std::optional<Clock::time_point> read_deadline_;
  std::optional<Clock::time_point> pdu_deadline_;  // while a PDU begun is read
  Clock::time_point pdu_began_{};
  Ending ending_ = Ending::kNone;
  int ending_error_ = 0;
  bool ended_ = false;                            // WaitReadable saw the peer close or a failure
  bool send_failed_ = false;                      // nothing more can be sent
  std::chrono::microseconds receive_timeout_{0};  // SO_RCVTIMEO as last set; 0 is none
  std::uint32_t pending_length_ = 0;              // of the data segment not yet read
  bool data_pending_ = false;
  std::vector<std::uint8_t> receive_buffer_;
  std::size_t receive_pos_ = 0;
  std::size_t receive_end_ = 0;
  std::vector<std::uint8_t> ahs_;
  std::vector<std::uint8_t> scratch_;
  std::vector<std::uint8_t> out_;  // gathered PDUs not yet sent
};

}  // namespace vandelor::iscsi
