// A Ceph image served as a LUN by a real vandelor process, to real initiators (libiscsi's tools,
// qemu-io, libiscsi's compliance suite) over 127.0.0.1, against the one-node cluster the program
// starts (ceph_cluster.h).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/iscsi/integration/target_process.h"
#include "tests/iscsi/rbd/ceph_cluster.h"

namespace vandelor::iscsi {
namespace {

using scsi::testing::CephCluster;
using testing::RunCommand;
using testing::TargetProcess;

constexpr int kGood = 0x00;
constexpr int kCheckCondition = 0x02;

void Put32(std::vector<unsigned char>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = (v >> (24 - 8 * i)) & 0xFF;
}

// A session written by hand, to see the sense data a command ends with (libiscsi's tools and
// qemu-io handle a unit attention themselves and never show it). Every wait is bounded by the
// socket's receive timeout.
class RawSession {
 public:
  struct Answer {
    int status = -1;  // -1: no answer came
    std::vector<unsigned char> sense;
    std::vector<unsigned char> data;  // what Data-In brought
    int key() const { return sense.size() > 2 ? sense[2] & 0x0F : -1; }
    int code() const { return sense.size() > 13 ? sense[12] << 8 | sense[13] : -1; }
  };

  // isid tells this session's nexus from another's of the same initiator.
  explicit RawSession(int port, std::uint8_t isid = 1) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{40, 0};  // longer than librbd's own limit on an operation
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    std::string text = std::string("InitiatorName=") + testing::kAllowedIqn + '\0' +
                       "SessionType=Normal" + '\0' + "TargetName=vandelor" + '\0';
    text.resize((text.size() + 3) / 4 * 4, '\0');
    std::vector<unsigned char> pdu(48, 0);
    pdu[0] = 0x43;                 // login, immediate
    pdu[1] = 0x80 | (1 << 2) | 3;  // transit from security negotiation to full feature
    Put32(pdu, 4, static_cast<std::uint32_t>(text.size()));
    pdu[8] = 0x80;  // ISID: random format
    pdu[13] = isid;
    Put32(pdu, 24, cmdsn_);
    pdu.insert(pdu.end(), text.begin(), text.end());
    std::vector<unsigned char> bhs;
    std::vector<unsigned char> data;
    logged_in_ = Send(pdu) && Receive(bhs, data) && bhs[0] == 0x23 && bhs[36] == 0;
  }
  ~RawSession() { close(fd_); }
  bool logged_in() const { return logged_in_; }

  // A command reading at most `read_length` bytes, or writing `out` as immediate data.
  Answer Command(std::vector<unsigned char> cdb, std::uint32_t read_length = 0,
                 const std::vector<unsigned char>& out = {}) {
    cdb.resize(16, 0);
    std::vector<unsigned char> pdu(48, 0);
    pdu[0] = 0x01;
    pdu[1] = 0x80 | (read_length ? 0x40 : 0) | (out.empty() ? 0 : 0x20) | 0x01;
    Put32(pdu, 4, static_cast<std::uint32_t>(out.size()));
    Put32(pdu, 16, cmdsn_);  // the task tag
    Put32(pdu, 20, out.empty() ? read_length : static_cast<std::uint32_t>(out.size()));
    Put32(pdu, 24, cmdsn_++);
    std::copy(cdb.begin(), cdb.end(), pdu.begin() + 32);
    pdu.insert(pdu.end(), out.begin(), out.end());
    pdu.resize((pdu.size() + 3) / 4 * 4, 0);
    Answer answer;
    if (!Send(pdu)) return answer;
    for (;;) {
      std::vector<unsigned char> bhs;
      std::vector<unsigned char> data;
      if (!Receive(bhs, data)) return answer;
      const int opcode = bhs[0] & 0x3F;
      if (opcode == 0x25) answer.data.insert(answer.data.end(), data.begin(), data.end());
      if (opcode == 0x25 && (bhs[1] & 0x01) != 0) {  // Data-In with status
        answer.status = bhs[3];
        return answer;
      }
      if (opcode == 0x21) {  // SCSI response: the sense after its two-byte length
        answer.status = bhs[3];
        if (data.size() > 2) answer.sense.assign(data.begin() + 2, data.end());
        return answer;
      }
    }
  }

 private:
  bool Send(const std::vector<unsigned char>& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  bool Receive(std::vector<unsigned char>& bhs, std::vector<unsigned char>& data) {
    bhs.assign(48, 0);
    if (recv(fd_, bhs.data(), 48, MSG_WAITALL) != 48) return false;
    const std::size_t length = std::size_t{bhs[5]} << 16 | std::size_t{bhs[6]} << 8 | bhs[7];
    data.assign((length + 3) & ~std::size_t{3}, 0);
    if (!data.empty() &&
        recv(fd_, data.data(), data.size(), MSG_WAITALL) != static_cast<ssize_t>(data.size()))
      return false;
    data.resize(length);
    return true;
  }

  int fd_ = -1;
  std::uint32_t cmdsn_ = 1;
  bool logged_in_ = false;
};

class RbdLun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CephCluster::start_error.empty())
      FAIL() << "the Ceph test cluster did not start:\n" << CephCluster::start_error;
    image_ =
        std::string("rbd/lun-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The test's name may carry a parameter's index after a slash.
    for (std::size_t i = 4; i < image_.size(); ++i)
      if (image_[i] == '/') image_[i] = '-';
    Rbd("create --size 64M --object-size 1M " + image_);
  }
  void TearDown() override {
    if (!CephCluster::start_error.empty()) return;
    // Ended as a service manager would: the image closed, its watch gone. A killed target's
    // watch holds the image for half a minute more, and `rbd rm` waits for it.
    if (target_ && target_->Running()) target_->Stop(SIGTERM);
    target_.reset();
    scsi::testing::Shell("rbd rm --no-progress " + image_);
  }
  std::string Rbd(const std::string& arguments) {
    auto result = scsi::testing::Shell("rbd " + arguments);
    EXPECT_EQ(result.status, 0) << "rbd " << arguments << ":\n" << result.output;
    return result.output;
  }
  // The target serving the image at its own size, listening.
  TargetProcess& Serve() {
    target_ = std::make_unique<TargetProcess>(
        testing::ConfigValues{{"lun path", "rbd:" + image_}, {"lun capacity", "0"}});
    EXPECT_TRUE(target_->Start()) << target_->Console();
    return *target_;
  }
  // A gateway: a target serving the image at its own size, not started. Each its own portal
  // group, so that one initiator port through two gateways is two nexuses.
  std::unique_ptr<TargetProcess> Gateway(int portal) {
    return std::make_unique<TargetProcess>(
        testing::ConfigValues{{"lun path", "rbd:" + image_},
                              {"lun capacity", "0"},
                              {"target portal", std::to_string(portal)}});
  }
  std::string QemuIo(const std::string& command) {
    const auto r =
        RunCommand("qemu-io --image-opts '" + target_->QemuOptions() + "' -c '" + command + "'");
    EXPECT_EQ(r.status, 0) << command << ":\n" << r.output;
    // qemu-io tells a pattern that does not match in its output, not always in its status.
    EXPECT_EQ(r.output.find("Pattern verification failed"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("error"), std::string::npos) << r.output;
    return r.output;
  }
  std::string SizeSeen() {
    const auto r = RunCommand("iscsi-readcapacity16 -s -i " + std::string(testing::kAllowedIqn) +
                              " " + target_->Url());
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }

  std::string image_;
  std::unique_ptr<TargetProcess> target_;
};

TEST_F(RbdLun, ServesTheImageAndWhatWasAnsweredSurvivesAKilledTarget) {
  TargetProcess& target = Serve();
  EXPECT_TRUE(target.ConsoleShows("rbd:" + image_)) << target.Console();
  const auto inq =
      RunCommand("iscsi-inq -i " + std::string(testing::kAllowedIqn) + " " + target.Url());
  EXPECT_EQ(inq.status, 0) << inq.output;
  EXPECT_NE(inq.output.find("VANDELOR"), std::string::npos) << inq.output;
  EXPECT_EQ(SizeSeen(), "67108864\n");

  QemuIo("write -P 0xa5 1M 1M");
  QemuIo("write -P 0x3c 63M 1M");
  QemuIo("read -P 0xa5 1M 1M");
  // Answered means in the cluster: the target's own end loses none of it.
  EXPECT_EQ(target.Stop(SIGKILL), 128 + SIGKILL);
  ASSERT_TRUE(target.Start()) << target.Console();
  QemuIo("read -P 0xa5 1M 1M");
  QemuIo("read -P 0x3c 63M 1M");
  QemuIo("read -P 0 0 1M");
}

TEST_F(RbdLun, AResizeWhileServedReachesTheInitiatorAsCapacityDataChanged) {
  TargetProcess& target = Serve();
  RawSession session(target.port());
  ASSERT_TRUE(session.logged_in());
  // Past the power-on unit attention.
  session.Command({0x00});
  ASSERT_EQ(session.Command({0x00}).status, kGood);

  Rbd("resize --no-progress --size 96M " + image_);
  // The header's watch tells the target soon after; until then commands go on as before.
  RawSession::Answer answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    answer = session.Command({0x00});
    if (answer.status != kGood) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(answer.status, kCheckCondition);
  EXPECT_EQ(answer.key(), 0x6);
  EXPECT_EQ(answer.code(), 0x2A09) << "CAPACITY DATA HAS CHANGED";
  EXPECT_EQ(session.Command({0x00}).status, kGood) << "told once";
  EXPECT_EQ(SizeSeen(), "100663296\n");
  EXPECT_TRUE(target.ConsoleShows("grew to 100663296 bytes")) << target.Console();
  QemuIo("write -P 0x77 95M 1M");
  QemuIo("read -P 0x77 95M 1M");

  // Shrunk below what is served: told on the console, served on, the blocks past the end
  // failing rather than the target.
  Rbd("resize --no-progress --allow-shrink --size 32M " + image_);
  EXPECT_TRUE(target.ConsoleShows("shrank to 33554432 bytes", 30)) << target.Console();
  const auto past =
      RunCommand("qemu-io --image-opts '" + target.QemuOptions() + "' -c 'read 40M 4096'");
  EXPECT_NE(past.output.find("error"), std::string::npos) << past.output;
  QemuIo("read -P 0 0 1M");
  EXPECT_TRUE(target.Running());
}

// Two targets on two ports serving one image, as gateways do: persistent reservations made
// through either are the one state of the disk, kept in the cluster, enforced by both and by a
// gateway that starts again after a crash.
constexpr int kReservationConflict = 0x18;

std::uint64_t Get64(const std::vector<unsigned char>& b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = v << 8 | b.at(at + i);
  return v;
}

// As an initiator retries: a unit attention or an ABORTED COMMAND again, anything else is final.
RawSession::Answer Retried(RawSession& s, const std::vector<unsigned char>& cdb,
                           std::uint32_t read_length, const std::vector<unsigned char>& out) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    RawSession::Answer answer = s.Command(cdb, read_length, out);
    const bool again =
        answer.status == kCheckCondition && (answer.key() == 0x6 || answer.key() == 0xB);
    if (!again || std::chrono::steady_clock::now() > deadline) return answer;
    if (answer.key() == 0xB) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

RawSession::Answer Prout(RawSession& s, unsigned char action, unsigned char type, std::uint64_t key,
                         std::uint64_t action_key) {
  std::vector<unsigned char> list(24, 0);
  for (int i = 0; i < 8; ++i) {
    list[static_cast<std::size_t>(i)] = static_cast<unsigned char>(key >> (56 - 8 * i));
    list[static_cast<std::size_t>(8 + i)] = static_cast<unsigned char>(action_key >> (56 - 8 * i));
  }
  return s.Command({0x5F, action, type, 0, 0, 0, 0, 0, 24, 0}, 0, list);
}

std::vector<unsigned char> Prin(RawSession& s, unsigned char action) {
  const auto answer = Retried(s, {0x5E, action, 0, 0, 0, 0, 0, 0, 255, 0}, 255, {});
  EXPECT_EQ(answer.status, kGood);
  return answer.data;
}

// A write as an initiator makes it, retried on a unit attention (the writing gateway changed)
// or ABORTED COMMAND: the gateway written to takes the image's lock from the other once that
// one's initiators are quiet, and until then has the initiator retry.
int WriteBlock(RawSession& s) {
  return Retried(s, {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 0, std::vector<unsigned char>(512, 0x5A))
      .status;
}

// The designators of the logical unit itself (association 00b), without those of the port a
// command came through, which each gateway names for itself.
std::vector<std::vector<unsigned char>> UnitNames(const std::vector<unsigned char>& page) {
  std::vector<std::vector<unsigned char>> names;
  for (std::size_t at = 4; at + 4 <= page.size();) {
    const std::size_t end = at + 4 + page[at + 3];
    if (end > page.size()) break;
    if ((page[at + 1] & 0x30) == 0)
      names.emplace_back(page.begin() + static_cast<long>(at),
                         page.begin() + static_cast<long>(end));
    at = end;
  }
  return names;
}

TEST_F(RbdLun, TwoGatewaysEnforceOneReservationStateKeptInTheCluster) {
  auto g1 = Gateway(1);
  auto g2 = Gateway(2);
  ASSERT_TRUE(g1->Start()) << g1->Console();
  ASSERT_TRUE(g2->Start()) << g2->Console();
  RawSession a(g1->port(), 1);
  RawSession b(g2->port(), 2);
  RawSession c(g2->port(), 3);  // never registers
  for (RawSession* s : {&a, &b, &c}) {
    ASSERT_TRUE(s->logged_in());
    s->Command({0x00});  // past the power-on unit attention
  }
  // Multipath joins the paths by the disk's names: both gateways give the same.
  const auto names = UnitNames(a.Command({0x12, 1, 0x83, 0, 255, 0}, 255).data);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names, UnitNames(b.Command({0x12, 1, 0x83, 0, 255, 0}, 255).data));

  ASSERT_EQ(Prout(a, 0, 0, 0, 0xA).status, kGood);  // REGISTER
  ASSERT_EQ(Prout(b, 0, 0, 0, 0xB).status, kGood);
  ASSERT_EQ(Prout(a, 1, 5, 0xA, 0).status, kGood);  // RESERVE Write Exclusive, Registrants Only
  EXPECT_EQ(WriteBlock(c), kReservationConflict);
  EXPECT_EQ(WriteBlock(b), kGood);
  EXPECT_EQ(WriteBlock(a), kGood);
  const auto keys = Prin(b, 0);  // READ KEYS
  if (keys.empty()) ADD_FAILURE() << "G2:\n" << g2->Console() << "\nG1:\n" << g1->Console();
  ASSERT_EQ(keys.size(), 24u);
  EXPECT_EQ(Get64(keys, 0) >> 32, 2u) << "the generation";
  EXPECT_EQ(Get64(keys, 8), 0xAu);
  EXPECT_EQ(Get64(keys, 16), 0xBu);
  EXPECT_EQ(Prin(a, 0), keys);

  EXPECT_EQ(g1->Stop(SIGKILL), 128 + SIGKILL);
  EXPECT_EQ(WriteBlock(c), kReservationConflict);
  const auto held = Prin(b, 1);  // READ RESERVATION
  ASSERT_EQ(held.size(), 24u);
  EXPECT_EQ(Get64(held, 8), 0xAu);
  EXPECT_EQ(held[21], 5);

  ASSERT_TRUE(g1->Start()) << g1->Console();
  RawSession d(g1->port(), 4);
  ASSERT_TRUE(d.logged_in());
  d.Command({0x00});
  EXPECT_EQ(WriteBlock(d), kReservationConflict);
  EXPECT_EQ(Prin(d, 1), held);
  // As a service manager ends them: the image's removal waits for no watch.
  g1->Stop(SIGTERM);
  g2->Stop(SIGTERM);
}

// The gateway writing the image is killed in the middle of an initiator's writes: every write
// it answered is in the cluster, and the initiator's writes go on through the other gateway,
// which takes the image over (an initiator retries ABORTED COMMAND and unit attentions).
std::vector<unsigned char> BlockOf(std::uint32_t lba) {
  std::vector<unsigned char> block(512);
  for (std::size_t i = 0; i < block.size(); i += 4) Put32(block, i, lba * 2654435761u ^ 0x5EED);
  return block;
}

std::vector<unsigned char> Write10(std::uint32_t lba) {
  return {0x2A,
          0,
          static_cast<unsigned char>(lba >> 24),
          static_cast<unsigned char>(lba >> 16),
          static_cast<unsigned char>(lba >> 8),
          static_cast<unsigned char>(lba),
          0,
          0,
          1,
          0};
}

// REPORT TARGET PORT GROUPS as a map of group to its asymmetric access state.
std::map<int, int> GroupStates(RawSession& s) {
  const auto answer = Retried(s, {0xA3, 0x0A, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}, 256, {});
  std::map<int, int> states;
  if (answer.status != kGood) return states;
  const auto& d = answer.data;
  for (std::size_t at = 4; at + 8 <= d.size(); at += 8 + 4 * std::size_t{d[at + 7]})
    states[d[at + 2] << 8 | d[at + 3]] = d[at] & 0x0F;
  return states;
}

// What every gateway reports once it has heard of the others: the same groups and states.
std::map<int, int> SettledGroupStates(RawSession& s, const std::map<int, int>& expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::map<int, int> states = GroupStates(s);
  while (states != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    states = GroupStates(s);
  }
  return states;
}

TEST_F(RbdLun, AGatewayKilledDuringWritesLosesNothingAnsweredAndTheOtherWritesOn) {
  auto g1 = Gateway(1);
  ASSERT_TRUE(g1->Start()) << g1->Console();
  auto g2 = Gateway(2);
  ASSERT_TRUE(g2->Start()) << g2->Console();
  RawSession b(g2->port(), 2);
  ASSERT_TRUE(b.logged_in());
  b.Command({0x00});  // past the power-on unit attention
  // One answer through every path: the first gateway, which writes the image, active/optimized
  // (0), the other active/non-optimized (1).
  const std::map<int, int> first_writes{{1, 0}, {2, 1}};
  {
    RawSession probe(g1->port(), 9);
    ASSERT_TRUE(probe.logged_in());
    EXPECT_EQ(SettledGroupStates(probe, first_writes), first_writes);
  }
  EXPECT_EQ(SettledGroupStates(b, first_writes), first_writes);
  // Discovery through either gateway finds both paths.
  for (const auto* g : {g1.get(), g2.get()}) {
    const auto listed = RunCommand("iscsi-ls -i " + std::string(testing::kAllowedIqn) +
                                   " iscsi://127.0.0.1:" + std::to_string(g->port()));
    EXPECT_EQ(listed.status, 0) << listed.output;
    for (const auto* path : {g1.get(), g2.get()})
      EXPECT_NE(listed.output.find("127.0.0.1:" + std::to_string(path->port())), std::string::npos)
          << listed.output;
  }

  std::atomic<std::uint32_t> answered{0};  // blocks 0 .. answered-1 were written and answered
  std::atomic<bool> refused{false};
  std::thread writer([&] {
    RawSession a(g1->port(), 1);
    if (!a.logged_in()) return;
    a.Command({0x00});
    for (std::uint32_t lba = 0;; ++lba) {
      const RawSession::Answer answer = a.Command(Write10(lba), 0, BlockOf(lba));
      if (answer.status == -1) return;  // the gateway is gone
      if (answer.status != kGood) {
        refused = true;
        return;
      }
      answered = lba + 1;
    }
  });
  const auto enough = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (answered < 200 && !refused && std::chrono::steady_clock::now() < enough)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(g1->Stop(SIGKILL), 128 + SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  writer.join();
  ASSERT_FALSE(refused) << "a write through the writing gateway failed";
  const std::uint32_t kept = answered;
  ASSERT_GE(kept, 200u);

  // The writes go on through the other gateway, past the blocks the first one answered.
  for (std::uint32_t lba = kept; lba < kept + 50; ++lba) {
    const auto answer = Retried(b, Write10(lba), 0, BlockOf(lba));
    ASSERT_EQ(answer.status, kGood) << "block " << lba << ": sense key " << answer.key()
                                    << ", code " << std::hex << answer.code() << "\n"
                                    << g2->Console();
    if (lba == kept) {
      // Told, not judged: the figure belongs to the benchmarks.
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - killed;
      RecordProperty("failover_seconds", std::to_string(took.count()));
      std::printf("first write through the other gateway %.2f s after the kill\n", took.count());
    }
  }
  for (std::uint32_t lba = 0; lba < kept + 50; ++lba) {
    const auto answer = Retried(
        b,
        {0x28, 0, static_cast<unsigned char>(lba >> 24), static_cast<unsigned char>(lba >> 16),
         static_cast<unsigned char>(lba >> 8), static_cast<unsigned char>(lba), 0, 0, 1, 0},
        512, {});
    ASSERT_EQ(answer.status, kGood) << "block " << lba;
    ASSERT_EQ(answer.data, BlockOf(lba)) << "block " << lba << " of " << kept << " answered";
  }
  g2->Stop(SIGTERM);
}

// A writing gateway the cluster fences off (as a partition would have the other gateway do)
// stays up: its writes end in ABORTED COMMAND for the initiator to take to the other path, it
// names no group active/optimized any more, and the other gateway takes the writes over.
TEST_F(RbdLun, AFencedGatewayStepsDownAndTheOtherWritesOn) {
  auto g1 = Gateway(1);
  ASSERT_TRUE(g1->Start()) << g1->Console();
  // The first gateway's client, the image's one watcher for now.
  const std::string status = Rbd("status --format json " + image_);
  const auto at = status.find("\"address\":\"");
  ASSERT_NE(at, std::string::npos) << status;
  const std::string address = status.substr(at + 11, status.find('"', at + 11) - at - 11);
  auto g2 = Gateway(2);
  ASSERT_TRUE(g2->Start()) << g2->Console();
  RawSession a(g1->port(), 1);
  RawSession b(g2->port(), 2);
  for (RawSession* s : {&a, &b}) {
    ASSERT_TRUE(s->logged_in());
    s->Command({0x00});
  }
  ASSERT_EQ(Retried(a, Write10(7), 0, BlockOf(7)).status, kGood);

  ASSERT_EQ(scsi::testing::Shell("ceph osd blocklist add " + address).status, 0);
  // The OSD learns of the fence from its next map: a write may pass until then.
  RawSession::Answer fenced;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // A unit attention may come first: the access states changed.
  do {
    fenced = a.Command(Write10(8), 0, BlockOf(8));
  } while ((fenced.status == kGood || fenced.key() == 0x6) &&
           std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(fenced.status, kCheckCondition);
  EXPECT_EQ(fenced.key(), 0xB) << "ABORTED COMMAND, which an initiator retries elsewhere";
  const auto fenced_groups = SettledGroupStates(a, {{1, 1}, {2, 1}});
  EXPECT_EQ(fenced_groups.count(1) ? fenced_groups.at(1) : -1, 1) << "no longer optimized";

  const auto answer = Retried(b, Write10(8), 0, BlockOf(8));
  EXPECT_EQ(answer.status, kGood) << g2->Console();
  const std::map<int, int> second_writes{{1, 1}, {2, 0}};
  EXPECT_EQ(SettledGroupStates(b, second_writes), second_writes);
  const auto read = Retried(b, {0x28, 0, 0, 0, 0, 7, 0, 0, 2, 0}, 1024, {});
  ASSERT_EQ(read.status, kGood);
  auto both = BlockOf(7);
  const auto eight = BlockOf(8);
  both.insert(both.end(), eight.begin(), eight.end());
  EXPECT_EQ(read.data, both);
  EXPECT_TRUE(g1->Running()) << g1->Console();
  EXPECT_TRUE(g1->ConsoleShows("fenced this gateway off")) << g1->Console();
  EXPECT_TRUE(g2->ConsoleShows("this gateway writes it now")) << g2->Console();
  scsi::testing::Shell("ceph osd blocklist rm " + address);
  g1->Stop(SIGTERM);
  g2->Stop(SIGTERM);
}

// An unreachable cluster is told within the limit the target sets, not after Ceph's five
// minutes.
TEST_F(RbdLun, AnUnreachableClusterIsToldSoon) {
  const std::string conf = ::testing::TempDir() + "unreachable.conf";
  {
    FILE* file = std::fopen(conf.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // A monitor address nothing listens on, and no keyring needed to find that out.
    const int port = FreeLoopbackPort();
    std::fprintf(file, "[global]\nmon host = 127.0.0.1:%d\nauth client required = none\n", port);
    std::fclose(file);
  }
  TargetProcess target({{"lun path", "rbd:" + image_}, {"lun capacity", "0"}});
  // Run here rather than through Start, which stops looking after 15 s.
  const auto started = std::chrono::steady_clock::now();
  const auto run = RunCommand("env CEPH_CONF=" + conf + " " + target.dir() +
                                  "/vandelor --state-dir " + target.dir() + "/state",
                              120);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_NE(run.status, 0) << run.output;
  EXPECT_LT(took, std::chrono::seconds(60)) << run.output;
  EXPECT_NE(run.output.find("no connection to the Ceph cluster"), std::string::npos) << run.output;
}

// libiscsi's compliance families over the image, as tests/iscsi/CMakeLists.txt runs them over
// a file. SynchronizeCache has no family of its own in libiscsi 1.19: the Write families'
// FUA tests and the whole-disk families use it.
class RbdLunCompliance : public RbdLun, public ::testing::WithParamInterface<const char*> {};

TEST_P(RbdLunCompliance, PassesTheFamily) {
  const auto r =
      RunCommand(std::string(VANDELOR_RUN_WITH_TARGET) + " " + VANDELOR_BINARY +
                     " --cu --image rbd:" + image_ + " iscsi-test-cu -d -n -i @IQN@ -I @IQN@ -t " +
                     GetParam() + " @URL@",
                 600);
  EXPECT_EQ(r.status, 0) << r.output;
  // The script judges by the failures in the summary: a run of no tests would pass it.
  std::istringstream summary(
      r.output.substr(std::min(r.output.find("Run Summary"), r.output.size())));
  int ran = 0;
  for (std::string word; summary >> word;) {
    if (word == "tests") {
      int total = 0;
      summary >> total >> ran;
      break;
    }
  }
  EXPECT_GT(ran, 0) << r.output;
}

// As the file's runs have it: WriteSame10.UnmapUntilEnd and GetLBAStatus.UnmapSingle assume a
// physical block of one logical block, which an image of 1 MiB objects is not.
INSTANTIATE_TEST_SUITE_P(
    Families, RbdLunCompliance,
    ::testing::Values("SCSI.ReadCapacity16.*", "SCSI.Read10.*", "SCSI.Read16.*", "SCSI.Write10.*",
                      "SCSI.Write16.*", "SCSI.WriteVerify10.*", "SCSI.WriteVerify16.*",
                      "SCSI.Unmap.*", "SCSI.WriteSame16.*",
                      "SCSI.WriteSame10.Simple,SCSI.WriteSame10.BeyondEol,"
                      "SCSI.WriteSame10.ZeroBlocks,SCSI.WriteSame10.Unmap,"
                      "SCSI.WriteSame10.UnmapUnaligned,SCSI.WriteSame10.UnmapVPD,"
                      "SCSI.WriteSame10.Check,SCSI.WriteSame10.InvalidDataOutSize",
                      "SCSI.CompareAndWrite.Simple,SCSI.CompareAndWrite.DpoFua,"
                      "SCSI.CompareAndWrite.Miscompare,SCSI.CompareAndWrite.Unwritten",
                      "SCSI.GetLBAStatus.Simple,SCSI.GetLBAStatus.BeyondEol",
                      "SCSI.TestUnitReady.*", "SCSI.Mandatory.*", "iSCSI.iSCSITMF.*",
                      // Kept in the cluster rather than in a file: the same rules.
                      "SCSI.PrinReadKeys.*,SCSI.PrinServiceactionRange.*,"
                      "SCSI.PrinReportCapabilities.*,SCSI.ProutRegister.*,SCSI.ProutReserve.*,"
                      "SCSI.ProutClear.*,SCSI.ProutPreempt.*"));

}  // namespace
}  // namespace vandelor::iscsi
