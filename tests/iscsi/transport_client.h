// A hand-driven initiator for the transport tests: PDUs written and read one by one over a
// real socket on 127.0.0.1, so a test decides exactly what the peer sends and when.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "iscsi/pdu/bhs.h"
#include "iscsi/pdu/codec.h"
#include "iscsi/pdu/crc32c.h"
#include "iscsi/pdu/text_codec.h"
#include "tests/iscsi/free_port.h"

namespace vandelor::iscsi {

// One received PDU: its header and its data segment, with padding and digests already stripped.
struct Pdu {
  Bhs bhs;
  std::vector<std::uint8_t> data;
};

// Wraps one TCP connection. header_digest and data_digest switch the framing in both directions,
// so tests set them only once the login that agreed on digests is over.
class Client {
 public:
  // `source`: the loopback address the connection comes from (127.0.0.2, ...), when given.
  explicit Client(int port, const char* source = nullptr) {
    // The address is bound first only when a source is given; its port is still zero then, so the
    // system picks one. The same struct is then refilled with the target's address for connect.
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (source != nullptr) {
      inet_pton(AF_INET, source, &addr.sin_addr);
      // A failed bind leaves connected_ false, which callers check.
      if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    }
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  void Send(Bhs bhs, const std::vector<std::uint8_t>& data = {}) {
    // The data segment length always matches the data, so callers never set it themselves.
    bhs.set_data_segment_length(static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> wire(bhs.bytes.begin(), bhs.bytes.end());
    if (header_digest) {
      // The CRC goes out in host byte order, and Receive compares it the same way.
      const std::uint32_t crc = Crc32c(bhs.bytes.data(), kBhsLength);
      wire.insert(wire.end(), reinterpret_cast<const std::uint8_t*>(&crc),
                  reinterpret_cast<const std::uint8_t*>(&crc) + 4);
    }
    const std::size_t data_start = wire.size();
    wire.insert(wire.end(), data.begin(), data.end());
    // Pads the segment to a four-byte boundary with zeros, so a 5-byte segment gets 3 pad bytes.
    wire.resize(wire.size() + PadLength(static_cast<std::uint32_t>(data.size())), 0);
    // The data digest covers data plus padding and is sent only when there is data.
    if (data_digest && !data.empty()) {
      const std::uint32_t crc = Crc32c(wire.data() + data_start, wire.size() - data_start);
      wire.insert(wire.end(), reinterpret_cast<const std::uint8_t*>(&crc),
                  reinterpret_cast<const std::uint8_t*>(&crc) + 4);
    }
    // MSG_NOSIGNAL makes a connection the target has closed fail this send rather than kill the
    // test process with SIGPIPE.
    ASSERT_EQ(send(fd_, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
  }

  // Header-only PDUs in one send, so the target reads them all at once.
  void SendTogether(const std::vector<Bhs>& headers) {
    std::vector<std::uint8_t> wire;
    // Headers go out exactly as given, with no length, padding or digest added.
    for (const Bhs& b : headers) wire.insert(wire.end(), b.bytes.begin(), b.bytes.end());
    ASSERT_EQ(send(fd_, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
  }

  // The next PDU, or nothing when none comes within the time or the connection ended.
  std::optional<Pdu> Receive(int timeout_ms = 3000) {
    Pdu pdu;
    if (!Read(pdu.bhs.bytes.data(), kBhsLength, timeout_ms)) return std::nullopt;
    if (header_digest) {
      std::uint32_t crc = 0;
      if (!Read(&crc, 4, timeout_ms)) return std::nullopt;
      // A digest mismatch fails the test, but the PDU is still returned.
      EXPECT_EQ(crc, Crc32c(pdu.bhs.bytes.data(), kBhsLength));
    }
    const std::uint32_t n = pdu.bhs.data_segment_length();
    // Reads the padding along with the data, because the data digest covers both; the padding is
    // trimmed afterwards.
    pdu.data.resize(n + PadLength(n));
    if (!pdu.data.empty() && !Read(pdu.data.data(), pdu.data.size(), timeout_ms)) {
      return std::nullopt;
    }
    if (data_digest && n > 0) {
      std::uint32_t crc = 0;
      if (!Read(&crc, 4, timeout_ms)) return std::nullopt;
      EXPECT_EQ(crc, Crc32c(pdu.data.data(), pdu.data.size()));
    }
    pdu.data.resize(n);
    return pdu;
  }

  // True when the target closed the connection.
  bool Closed(int timeout_ms = 3000) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout or pending data both count as open; only a zero-byte peek means the peer ended the
    // stream. Peeking leaves any data for a later Receive.
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char c;
    return recv(fd_, &c, 1, MSG_PEEK) == 0;
  }

  bool header_digest = false;
  bool data_digest = false;

 private:
  // Reads exactly n bytes. The timeout applies to each wait rather than to the whole read, so a
  // slow trickle can take longer than timeout_ms. EOF and errors both return false.
  bool Read(void* buf, std::size_t n, int timeout_ms) {
    auto* p = static_cast<std::uint8_t*>(buf);
    while (n > 0) {
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, timeout_ms) <= 0) return false;
      const ssize_t r = recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
};

inline std::vector<std::uint8_t> Text(const std::vector<KeyValue>& keys) {
  std::string s;
  // Each pair is encoded by AppendKey, as the target's own text is.
  for (const auto& kv : keys) AppendKey(s, kv.key, kv.value);
  return {s.begin(), s.end()};
}

inline std::map<std::string, std::string> Keys(const std::vector<std::uint8_t>& data) {
  std::map<std::string, std::string> out;
  const auto keys = ParseTextData(data);
  // Unparseable data gives an empty map, so a lookup with at() on it fails loudly.
  if (!keys) return out;
  for (const auto& kv : *keys) out[kv.key] = kv.value;
  return out;
}

}  // namespace vandelor::iscsi
