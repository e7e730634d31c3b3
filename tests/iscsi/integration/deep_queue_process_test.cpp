// A real target process killed while an initiator keeps its command window full of writes:
// every write the target answered GOOD must be in the image afterwards. An initiator that
// got a status forgets the data, so an answer sent before the data is in the image is a lost
// write the moment the process dies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iscsi/pdu/bhs.h"
#include "iscsi/pdu/codec.h"
#include "iscsi/pdu/text_codec.h"
#include "target_process.h"

namespace vandelor::iscsi::testing {
namespace {

constexpr std::uint32_t kBlock = 512;
constexpr std::uint32_t kWriteBytes = 4096;

// Only what this test needs of an initiator: one socket, whole PDUs in and out.
class RawSession {
 public:
  explicit RawSession(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawSession() { close(fd_); }
  RawSession(const RawSession&) = delete;
  RawSession& operator=(const RawSession&) = delete;

  bool connected() const { return connected_; }

  bool Send(Bhs bhs, const std::vector<std::uint8_t>& data = {}) {
    bhs.set_data_segment_length(static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> wire(bhs.bytes.begin(), bhs.bytes.end());
    wire.insert(wire.end(), data.begin(), data.end());
    wire.resize(wire.size() + PadLength(static_cast<std::uint32_t>(data.size())), 0);
    return send(fd_, wire.data(), wire.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(wire.size());
  }

  // The next PDU's header (its data read and dropped), or nothing when the connection ended.
  std::optional<Bhs> Receive(int timeout_ms) {
    Bhs bhs;
    if (!Read(bhs.bytes.data(), kBhsLength, timeout_ms)) return std::nullopt;
    const std::uint32_t n = bhs.data_segment_length();
    last_data.resize(n + PadLength(n));
    if (!last_data.empty() && !Read(last_data.data(), last_data.size(), timeout_ms)) {
      return std::nullopt;
    }
    last_data.resize(n);
    return bhs;
  }

  // Whether a PDU can be read without waiting.
  bool Readable() {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

  std::vector<std::uint8_t> last_data;  // of the last PDU received

 private:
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

  int fd_;
  bool connected_ = false;
};

// Each write's 4 KiB say which write they are, so a block from another write or none shows.
std::vector<std::uint8_t> Payload(std::uint32_t n) {
  std::vector<std::uint8_t> data(kWriteBytes);
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<std::uint8_t>((n * 131 + i / kBlock * 7 + 1) & 0xFF);
  }
  data[0] = static_cast<std::uint8_t>(n >> 8);
  data[1] = static_cast<std::uint8_t>(n);
  return data;
}

// The writes go to blocks spread over the image, so they are not one sequential stream.
std::uint32_t LbaOf(std::uint32_t n, std::uint32_t writes) {
  return (n * 797 % writes) * (kWriteBytes / kBlock);
}

TEST(DeepQueueProcessTest, AWriteAnsweredBeforeSigkillIsInTheImage) {
  constexpr std::uint32_t kWrites = 2048;
  TargetProcess target({}, std::uint64_t{kWrites} * kWriteBytes);
  ASSERT_TRUE(target.Start()) << target.Console();
  RawSession session(target.port());
  ASSERT_TRUE(session.connected());

  Bhs login;
  login.Reset(op::kLogin, 0);
  login.set_immediate(true);
  login.set_login_stages(true, LoginStage::kOperational, LoginStage::kFullFeature);
  login.set_isid({0x80, 0x00, 0x00, 0x00, 0x51, 0x01});
  login.set_itt(1);
  std::string keys;
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"InitiatorName", kAllowedIqn},
                                                        {"SessionType", "Normal"},
                                                        {"TargetName", "vandelor"},
                                                        {"ImmediateData", "Yes"},
                                                        {"InitialR2T", "No"},
                                                        {"MaxRecvDataSegmentLength", "65536"}}) {
    AppendKey(keys, key, value);
  }
  ASSERT_TRUE(session.Send(login, {keys.begin(), keys.end()}));
  const auto answer = session.Receive(5000);
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->opcode(), op::kLoginResponse);
  ASSERT_EQ(answer->bytes[36], 0) << "login refused: " << target.Console();
  std::uint32_t stat_sn = answer->stat_sn() + 1;
  std::uint32_t max_cmd_sn = answer->max_cmd_sn();

  // The first command of a new nexus meets the power-on unit attention: a TEST UNIT READY
  // takes it, so every write below has to succeed.
  std::uint32_t cmd_sn = 0;
  Bhs ready;
  ready.Reset(op::kScsiCommand, flag::kFinal | 0x01);
  ready.set_itt(1);
  ready.set_cmd_sn(cmd_sn++);
  ready.set_exp_stat_sn(stat_sn);
  ready.set_cdb(std::vector<std::uint8_t>(6, 0));
  ASSERT_TRUE(session.Send(ready));
  const auto ready_answer = session.Receive(5000);
  ASSERT_TRUE(ready_answer.has_value());
  stat_sn = ready_answer->stat_sn() + 1;
  max_cmd_sn = ready_answer->max_cmd_sn();

  // Writes keep the whole command window busy, half of them FUA; once a quarter is
  // answered the process dies, with the rest on their way.
  std::uint32_t sent = 0;
  std::set<std::uint32_t> answered;
  std::uint32_t in_flight_at_kill = 0;
  while (answered.size() < kWrites / 4) {
    while (sent < kWrites && static_cast<std::int32_t>(max_cmd_sn - cmd_sn) >= 0) {
      std::vector<std::uint8_t> cdb(10, 0);
      cdb[0] = 0x2A;  // WRITE (10)
      cdb[1] = sent % 2 == 0 ? 0x08 : 0x00;
      PutBe32(&cdb[2], LbaOf(sent, kWrites));
      PutBe16(&cdb[7], kWriteBytes / kBlock);
      Bhs command;
      command.Reset(op::kScsiCommand, flag::kFinal | flag::kWrite | 0x01 /* SIMPLE */);
      command.set_itt(0x100 + sent);
      command.set_expected_data_transfer_length(kWriteBytes);
      command.set_cmd_sn(cmd_sn++);
      command.set_exp_stat_sn(stat_sn);
      command.set_cdb(cdb);
      ASSERT_TRUE(session.Send(command, Payload(sent)));
      ++sent;
    }
    const auto pdu = session.Receive(10000);
    ASSERT_TRUE(pdu.has_value()) << target.Console();
    if (pdu->opcode() != op::kScsiResponse) continue;
    stat_sn = pdu->stat_sn() + 1;
    max_cmd_sn = pdu->max_cmd_sn();
    ASSERT_EQ(pdu->status(), 0) << "write " << pdu->itt() - 0x100 << " failed";
    answered.insert(pdu->itt() - 0x100);
    in_flight_at_kill = sent - static_cast<std::uint32_t>(answered.size());
  }
  // Answers that arrived together with the last one are answered too.
  while (session.Readable()) {
    const auto pdu = session.Receive(1000);
    if (!pdu) break;
    if (pdu->opcode() == op::kScsiResponse && pdu->status() == 0) {
      answered.insert(pdu->itt() - 0x100);
    }
  }
  EXPECT_EQ(target.Stop(SIGKILL), 128 + SIGKILL);
  EXPECT_GT(in_flight_at_kill, 1u) << "the window held no queue to speak of";

  std::ifstream image(target.image(), std::ios::binary);
  ASSERT_TRUE(image.good());
  std::vector<std::uint8_t> got(kWriteBytes);
  for (const std::uint32_t n : answered) {
    image.seekg(static_cast<std::streamoff>(LbaOf(n, kWrites)) * kBlock);
    image.read(reinterpret_cast<char*>(got.data()), kWriteBytes);
    ASSERT_EQ(got, Payload(n)) << "write " << n << " was answered but is not in the image";
  }
}

}  // namespace
}  // namespace vandelor::iscsi::testing
