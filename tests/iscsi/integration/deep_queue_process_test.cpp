// A real target process killed while an initiator keeps its command window full of writes:
// every write the target answered GOOD must be in the image afterwards. An initiator that
// got a status forgets the data, so an answer sent before the data is in the image is a lost
// write the moment the process dies.
#include <poll.h>
#include <signal.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "iscsi/pdu/bhs.h"
#include "target_process.h"
#include "tests/iscsi/transport_client.h"

namespace vandelor::iscsi::testing {
namespace {

constexpr std::uint32_t kBlock = 512;
constexpr std::uint32_t kWriteBytes = 4096;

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
  Client session(target.port());
  ASSERT_TRUE(session.connected());

  Bhs login;
  login.Reset(op::kLogin, 0);
  login.set_immediate(true);
  login.set_login_stages(true, LoginStage::kOperational, LoginStage::kFullFeature);
  login.set_isid({0x80, 0x00, 0x00, 0x00, 0x51, 0x01});
  login.set_itt(1);
  session.Send(login, Text({{"InitiatorName", kAllowedIqn},
                            {"SessionType", "Normal"},
                            {"TargetName", "vandelor"},
                            {"ImmediateData", "Yes"},
                            {"InitialR2T", "No"},
                            {"MaxRecvDataSegmentLength", "65536"}}));
  const auto answer = session.Receive(5000);
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->bhs.opcode(), op::kLoginResponse);
  ASSERT_EQ(answer->bhs.bytes[36], 0) << "login refused: " << target.Console();
  std::uint32_t stat_sn = answer->bhs.stat_sn() + 1;
  std::uint32_t max_cmd_sn = answer->bhs.max_cmd_sn();

  // The first command of a new nexus meets the power-on unit attention: a TEST UNIT READY
  // takes it, so every write below has to succeed.
  std::uint32_t cmd_sn = 0;
  Bhs ready;
  ready.Reset(op::kScsiCommand, flag::kFinal | 0x01);
  ready.set_itt(1);
  ready.set_cmd_sn(cmd_sn++);
  ready.set_exp_stat_sn(stat_sn);
  ready.set_cdb(std::vector<std::uint8_t>(6, 0));
  session.Send(ready);
  const auto ready_answer = session.Receive(5000);
  ASSERT_TRUE(ready_answer.has_value());
  stat_sn = ready_answer->bhs.stat_sn() + 1;
  max_cmd_sn = ready_answer->bhs.max_cmd_sn();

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
      session.Send(command, Payload(sent));
      ++sent;
    }
    const auto pdu = session.Receive(10000);
    ASSERT_TRUE(pdu.has_value()) << target.Console();
    if (pdu->bhs.opcode() != op::kScsiResponse) continue;
    stat_sn = pdu->bhs.stat_sn() + 1;
    max_cmd_sn = pdu->bhs.max_cmd_sn();
    ASSERT_EQ(pdu->bhs.status(), 0) << "write " << pdu->bhs.itt() - 0x100 << " failed";
    answered.insert(pdu->bhs.itt() - 0x100);
    in_flight_at_kill = sent - static_cast<std::uint32_t>(answered.size());
  }
  // Answers that arrived together with the last one are answered too.
  for (pollfd more{session.fd(), POLLIN, 0}; poll(&more, 1, 0) > 0;) {
    const auto pdu = session.Receive(1000);
    if (!pdu) break;
    if (pdu->bhs.opcode() == op::kScsiResponse && pdu->bhs.status() == 0) {
      answered.insert(pdu->bhs.itt() - 0x100);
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
