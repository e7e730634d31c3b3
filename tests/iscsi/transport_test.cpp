// The transport against a memory-backed device, driven PDU by PDU over a real socket on
// 127.0.0.1: the limits, sequence numbers and session rules an initiator's tools do not
// let a test choose.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "iscsi/pdu/codec.h"
#include "iscsi/pdu/crc32c.h"
#include "iscsi/scsi/sense.h"
#include "iscsi/server.h"
#include "iscsi/session/chap.h"
#include "iscsi/session/negotiation.h"
#include "iscsi/session/write_memory.h"
#include "tests/bounded_wait.h"
#include "tests/iscsi/server_thread.h"
#include "tests/iscsi/transport_client.h"

namespace vandelor::iscsi {
namespace {

// The target the fixture serves and the one initiator it allows; Login sends both names on every
// normal login.
constexpr char kInitiator[] = "iqn.2026-01.test:initiator";
constexpr char kTarget[] = "iqn.2026-01.test:target";
// SCSI opcodes MemoryLun acts on: READ(10), WRITE(10) and SYNCHRONIZE CACHE(10). TEST UNIT READY
// is sent as a one-byte CDB holding only its opcode.
constexpr std::uint8_t kRead10 = 0x28;
constexpr std::uint8_t kWrite10 = 0x2A;
constexpr std::uint8_t kSyncCache10 = 0x35;
const std::vector<std::uint8_t> kTestUnitReady = {0x00};
// A PDU opcode the target does not support; the NOP test expects a Reject for it.
constexpr std::uint8_t kUnknownOpcode = 0x1C;
constexpr auto kGood = static_cast<std::uint8_t>(ScsiStatus::kGood);
constexpr auto kCheckCondition = static_cast<std::uint8_t>(ScsiStatus::kCheckCondition);

// READ(10) and WRITE(10) over memory; everything else succeeds without data.
class MemoryLun : public ImmediateLun {
 public:
  // Runs each command at once against 1 MiB of memory in 512-byte blocks. The LBA comes from CDB
  // bytes 2–5 and the block count from bytes 7–8. For example, Cdb10(kRead10, 0, 32) asks for
  // 16384 bytes, which becomes wanted_length; an expected length of 12288 then trims the data,
  // leaving the transport a 4096-byte overflow to report.
  ScsiResponse ExecuteNow(const ScsiRequest& q, std::vector<std::uint8_t>& data_in) override {
    data_in.clear();
    ScsiResponse r;
    const std::uint8_t op = q.cdb[0];
    if (op == kSyncCache10) {
      // Held while a test keeps it: a flush the disk takes its time over.
      std::unique_lock lock(mutex_);
      // Waits at most 10 s, so a test that forgets to release cannot block the server thread for
      // good.
      released_.wait_for(lock, std::chrono::seconds(10), [this] { return !hold_sync_; });
      return r;
    }
    if (op == kRead10 || op == kWrite10) {
      const std::size_t lba = GetBe32(&q.cdb[2]);
      const std::size_t bytes = std::size_t{GetBe16(&q.cdb[7])} * 512;
      r.wanted_length = static_cast<std::uint32_t>(bytes);
      const std::lock_guard lock(mutex_);
      if (op == kRead10) {
        data_in.assign(memory_.begin() + static_cast<std::ptrdiff_t>(lba * 512),
                       memory_.begin() + static_cast<std::ptrdiff_t>(lba * 512 + bytes));
        if (data_in.size() > q.expected_length) data_in.resize(q.expected_length);
      } else {
        // Copies no more than the data that arrived. writes_ lets tests show that an aborted or
        // refused write never reached memory.
        std::memcpy(&memory_[lba * 512], q.data_out.data(), std::min(bytes, q.data_out.size()));
        ++writes_;
      }
    }
    return r;
  }
  // Reset and the nexus callbacks only record their order; tests compare it with sequences such as
  // in, out, in.
  void Reset(NexusId) override {
    const std::lock_guard lock(mutex_);
    events_.push_back("reset");
  }
  void NexusLoggedIn(NexusId, std::string_view) override {
    const std::lock_guard lock(mutex_);
    events_.push_back("in");
  }
  void NexusLoggedOut(NexusId) override {
    const std::lock_guard lock(mutex_);
    events_.push_back("out");
  }

  std::vector<std::string> events() {
    const std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::uint8_t> Bytes(std::size_t offset, std::size_t n) {
    const std::lock_guard lock(mutex_);
    return {memory_.begin() + static_cast<std::ptrdiff_t>(offset),
            memory_.begin() + static_cast<std::ptrdiff_t>(offset + n)};
  }
  void Fill(std::size_t offset, std::size_t n, std::uint8_t value) {
    const std::lock_guard lock(mutex_);
    std::memset(&memory_[offset], value, n);
  }
  int writes() {
    const std::lock_guard lock(mutex_);
    return writes_;
  }
  // Sets the flag under the lock and wakes waiters after releasing it. The wait's predicate
  // rechecks hold_sync_, so a release that comes before the wait starts is not lost.
  void HoldSync(bool hold) {
    {
      const std::lock_guard lock(mutex_);
      hold_sync_ = hold;
    }
    released_.notify_all();
  }

 private:
  // One mutex guards memory, events and counters, because the server thread calls in while the
  // test thread inspects them.
  std::mutex mutex_;
  std::condition_variable released_;
  bool hold_sync_ = false;
  // 1 MiB, which is 2048 blocks of 512 bytes.
  std::vector<std::uint8_t> memory_ = std::vector<std::uint8_t>(1 << 20);
  std::vector<std::string> events_;
  int writes_ = 0;
};

// The header a Reject sends back as its data.
Bhs Header(const std::vector<std::uint8_t>& data) {
  // Copies at most kBhsLength bytes; shorter data leaves the rest of the header zero.
  Bhs b;
  std::copy_n(data.begin(), std::min(data.size(), kBhsLength), b.bytes.begin());
  return b;
}

// The sense data a SCSI Response carries after its two-byte SenseLength.
ScsiResponse Sense(const std::vector<std::uint8_t>& data) {
  ScsiResponse r;
  // The first two bytes are a big-endian length; capping it at the array's size keeps an oversized
  // value from overrunning r.sense.
  const std::size_t n = std::min<std::size_t>(GetBe16(data.data()), r.sense.size());
  std::copy_n(data.begin() + 2, n, r.sense.begin());
  r.sense_length = static_cast<std::uint8_t>(n);
  return r;
}

// Starts a real server for each test on a free loopback port, with one target, one LUN (lun_) and
// one allowed initiator. Derived fixtures change timeouts_ in their constructor, or settings_
// before calling SetUp, because SetUp copies both into the server. cmd_sn_ and stat_sn_ follow the
// current session, so Command can fill CmdSN and ExpStatSN.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreeLoopbackPort();
    // The LUN is the fixture's own, not the map's to end.
    auto served = ServeOneLun(kTarget, {"127.0.0.1", port_}, kInitiator,
                              std::shared_ptr<Lun>(&lun_, [](Lun*) {}));
    // ChapTransportTest fills these to get a target that requires CHAP; the other tests leave them
    // empty.
    served->targets[0].hosts[0].settings.target_secret = settings_.target_secret;
    served->targets[0].hosts[0].settings.initiator_secret = settings_.initiator_secret;
    registry_.Set(served);
    server_ = std::make_unique<Server>(registry_, settings_.write_memory, console_);
    // Set before Listen and before the thread starts, so a derived fixture's shorter values apply
    // from the first connection.
    server_->SetTimeouts(timeouts_);
    server_->Listen(*served);
    server_thread_.Start(*server_);
  }

  // Stops the server before the members it uses, lun_ among them, are destroyed.
  void TearDown() override { server_thread_.Stop(); }

  // One login request going straight from the operational stage to full feature.
  static Bhs LoginRequest(std::uint8_t isid_last, std::uint16_t tsih = 0) {
    Bhs b;
    b.Reset(op::kLogin, 0);
    b.set_immediate(true);
    // Setting T with CSG operational and NSG full feature skips the security stage. The ISID
    // varies only in its last byte, which tests use to pose as separate initiator ports, and a
    // TSIH of 0 asks for a new session.
    b.set_login_stages(true, LoginStage::kOperational, LoginStage::kFullFeature);
    b.set_isid({0x80, 0x12, 0x34, 0x56, 0x00, isid_last});
    b.set_tsih(tsih);
    b.set_itt(0x1000);
    // The login carries the session's first CmdSN without consuming it, so the first command also
    // carries 100.
    b.set_cmd_sn(cmd_sn_start);
    return b;
  }

  // Puts the three keys every normal login needs ahead of the test's own. Whatever the response's
  // status, stat_sn_ then becomes its StatSN plus one (the next one expected), and cmd_sn_
  // restarts at 100.
  std::optional<Pdu> Login(Client& c, std::vector<KeyValue> keys, std::uint8_t isid_last = 1,
                           std::uint16_t tsih = 0) {
    keys.insert(
        keys.begin(),
        {{"InitiatorName", kInitiator}, {"SessionType", "Normal"}, {"TargetName", kTarget}});
    c.Send(LoginRequest(isid_last, tsih), Text(keys));
    auto r = c.Receive();
    if (r) stat_sn_ = r->bhs.stat_sn() + 1;
    cmd_sn_ = cmd_sn_start;
    return r;
  }

  // Each call consumes one CmdSN. Tests that need another number set it afterwards or reset
  // cmd_sn_.
  Bhs Command(std::uint32_t itt, std::uint8_t flags, std::uint32_t expected,
              std::vector<std::uint8_t> cdb) {
    Bhs b;
    b.Reset(op::kScsiCommand, flags);
    b.set_itt(itt);
    b.set_expected_data_transfer_length(expected);
    b.set_cmd_sn(cmd_sn_++);
    b.set_exp_stat_sn(stat_sn_);
    b.set_cdb(cdb);
    return b;
  }

  // Big-endian LBA in bytes 2–5 and block count in bytes 7–8, where MemoryLun reads them.
  static std::vector<std::uint8_t> Cdb10(std::uint8_t op, std::uint32_t lba, std::uint16_t blocks) {
    std::vector<std::uint8_t> cdb(10, 0);
    cdb[0] = op;
    PutBe32(&cdb[2], lba);
    PutBe16(&cdb[7], blocks);
    return cdb;
  }

  // The TTT ties the Data-Out to an R2T, or is kReservedTag for unsolicited data. final_pdu sets F
  // on the last PDU of a burst.
  static Bhs DataOut(std::uint32_t itt, std::uint32_t ttt, std::uint32_t data_sn,
                     std::uint32_t offset, bool final_pdu) {
    Bhs b;
    b.Reset(op::kDataOut, final_pdu ? flag::kFinal : 0);
    b.set_itt(itt);
    b.set_ttt(ttt);
    b.set_data_sn(data_sn);
    b.set_buffer_offset(offset);
    return b;
  }

  static constexpr std::uint32_t cmd_sn_start = 100;
  Timeouts timeouts_;
  // What the tests change before SetUp.
  struct {
    std::string target_secret;
    std::string initiator_secret;
    std::size_t write_memory = kDefaultWriteMemory;
  } settings_;
  std::uint16_t port_ = 0;
  MemoryLun lun_;
  TargetRegistry registry_;
  Console console_{0};
  std::unique_ptr<Server> server_;
  ServerThread server_thread_;
  std::uint32_t cmd_sn_ = cmd_sn_start;
  std::uint32_t stat_sn_ = 0;
};

TEST_F(TransportTest, LoginNegotiatesAndDeclaresOurLimits) {
  Client c(port_);
  ASSERT_TRUE(c.connected());
  // A 70-byte key, an X# extension key and an unknown key are each answered NotUnderstood, and the
  // login still succeeds.
  const auto r = Login(c, {{"MaxBurstLength", "65536"},
                           {"Vendor.Unknown", "1"},
                           {"X#org.example.Feature", "1"},
                           {std::string(70, 'L'), "1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bhs.opcode(), op::kLoginResponse);
  EXPECT_EQ(r->bhs.status_class(), login_status::kSuccess) << "status class";
  EXPECT_TRUE(r->bhs.transit());
  EXPECT_EQ(r->bhs.csg(), LoginStage::kOperational);
  EXPECT_EQ(r->bhs.nsg(), LoginStage::kFullFeature);
  EXPECT_NE(r->bhs.tsih(), 0) << "TSIH";
  EXPECT_EQ(r->bhs.exp_cmd_sn(), cmd_sn_start) << "ExpCmdSN";
  EXPECT_GT(r->bhs.max_cmd_sn(), cmd_sn_start) << "MaxCmdSN opens a window";
  const auto keys = Keys(r->data);
  EXPECT_EQ(keys.at("MaxBurstLength"), "65536");
  EXPECT_EQ(keys.at("Vendor.Unknown"), "NotUnderstood");
  EXPECT_EQ(keys.at("X#org.example.Feature"), "NotUnderstood");
  EXPECT_EQ(keys.at(std::string(70, 'L')), "NotUnderstood");
  // The target adds keys nobody offered: its portal group tag, and its own receive limit of at
  // least 1 MiB.
  EXPECT_EQ(keys.at("TargetPortalGroupTag"), "1");
  EXPECT_GE(std::stoul(keys.at("MaxRecvDataSegmentLength")), 1u << 20);
  EXPECT_EQ(lun_.events(), std::vector<std::string>{"in"});
}

TEST_F(TransportTest, LoginRefusalsCarryTheirStatus) {
  struct Case {
    std::vector<KeyValue> keys;
    std::uint16_t tsih;
    std::uint8_t detail;
  };
  // Rows in order: an initiator that is not allowed, a target that does not exist, each missing
  // name in turn, and a TSIH that names no session.
  const Case cases[] = {
      {{{"InitiatorName", "iqn.2026-01.test:stranger"}, {"TargetName", kTarget}},
       0,
       login_status::kAuthorizationFailure},
      {{{"InitiatorName", kInitiator}, {"TargetName", "iqn.2026-01.test:nowhere"}},
       0,
       login_status::kNotFound},
      {{{"InitiatorName", kInitiator}}, 0, login_status::kMissingParameter},  // no TargetName
      {{{"TargetName", kTarget}}, 0, login_status::kMissingParameter},        // no InitiatorName
      {{{"InitiatorName", kInitiator}, {"TargetName", kTarget}},
       77,
       login_status::kSessionDoesNotExist},  // no such session
  };
  for (const auto& k : cases) {
    Client c(port_);
    // Sent without the SessionType key that Login would add, and with the row's TSIH.
    c.Send(LoginRequest(1, k.tsih), Text(k.keys));
    const auto r = c.Receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bhs.status_class(), login_status::kInitiatorError);
    EXPECT_EQ(r->bhs.status_detail(), k.detail);
    EXPECT_TRUE(c.Closed());
  }
  // None of the refused logins reached the LUN.
  EXPECT_TRUE(lun_.events().empty());
}

TEST_F(TransportTest, SecurityStageWithoutAuthentication) {
  Client c(port_);
  Bhs b = LoginRequest(1);
  b.set_login_stages(true, LoginStage::kSecurity, LoginStage::kOperational);
  // With no secrets configured, an offer of CHAP,None is answered None and the login moves to the
  // operational stage; an offer of CHAP alone cannot be met and fails authentication.
  c.Send(
      b,
      Text({{"InitiatorName", kInitiator}, {"TargetName", kTarget}, {"AuthMethod", "CHAP,None"}}));
  auto r = c.Receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bhs.status_class(), login_status::kSuccess);
  EXPECT_TRUE(r->bhs.transit());
  EXPECT_EQ(r->bhs.csg(), LoginStage::kSecurity);
  EXPECT_EQ(r->bhs.nsg(), LoginStage::kOperational);
  EXPECT_EQ(Keys(r->data).at("AuthMethod"), "None");

  Client chap_only(port_);
  chap_only.Send(
      b, Text({{"InitiatorName", kInitiator}, {"TargetName", kTarget}, {"AuthMethod", "CHAP"}}));
  r = chap_only.Receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bhs.status_class(), login_status::kInitiatorError);
  EXPECT_EQ(r->bhs.status_detail(), login_status::kAuthenticationFailure);
}

TEST_F(TransportTest, DataInIsCutToTheInitiatorsSegmentAndBurstLengths) {
  Client c(port_);
  // The initiator's 4096-byte segment limit and 8192-byte burst limit shape the Data-In below.
  ASSERT_TRUE(Login(c, {{"MaxRecvDataSegmentLength", "4096"}, {"MaxBurstLength", "8192"}}));
  lun_.Fill(0, 16384, 0x5A);
  // Asks for 32 blocks but accepts 12 KiB: three PDUs, and an overflow residual of 4 KiB.
  c.Send(Command(7, flag::kFinal | flag::kRead, 12288, Cdb10(kRead10, 0, 32)));
  std::uint32_t offset = 0;
  for (std::uint32_t sn = 0; sn < 3; ++sn) {
    const auto d = c.Receive();
    ASSERT_TRUE(d);
    ASSERT_EQ(d->bhs.opcode(), op::kDataIn);
    EXPECT_EQ(d->bhs.itt(), 7u);
    // DataSN counts 0, 1, 2 across both bursts rather than restarting at each burst.
    EXPECT_EQ(d->bhs.data_sn(), sn) << "DataSN";
    EXPECT_EQ(d->bhs.buffer_offset(), offset) << "buffer offset";
    EXPECT_EQ(d->data.size(), 4096u);
    EXPECT_EQ(d->data, std::vector<std::uint8_t>(4096, 0x5A));
    const bool last = sn == 2;
    // F ends each 8 KiB burst and the last PDU; status rides on the last.
    EXPECT_EQ(d->bhs.final(), sn == 1 || last) << sn;
    EXPECT_EQ(d->bhs.has_flag(flag::kStatus), last) << sn;
    if (last) {
      EXPECT_EQ(d->bhs.residual_flags(), flag::kResidualOverflow);
      EXPECT_EQ(d->bhs.residual_count(), 16384u - 12288u);
      EXPECT_EQ(d->bhs.status(), kGood);
      // The StatSN on the status-bearing Data-In is the next one the session expected after login.
      EXPECT_EQ(d->bhs.stat_sn(), stat_sn_) << "StatSN";
    }
    offset += 4096;
  }
}

TEST_F(TransportTest, WritesAskForDataWithR2tsWithinTheLimits) {
  Client c(port_);
  ASSERT_TRUE(Login(c, {{"ImmediateData", "No"},
                        {"InitialR2T", "Yes"},
                        {"MaxBurstLength", "4096"},
                        {"MaxOutstandingR2T", "2"}}));
  // 16384 bytes at LBA 8 with MaxBurstLength 4096 need four R2Ts. MaxOutstandingR2T 2 allows only
  // two at once, so the third comes only after the first burst is answered.
  c.Send(Command(9, flag::kFinal | flag::kWrite, 16384, Cdb10(kWrite10, 8, 32)));
  std::vector<Pdu> r2ts;
  for (int i = 0; i < 2; ++i) {
    auto r = c.Receive();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->bhs.opcode(), op::kR2t);
    r2ts.push_back(*r);
  }
  EXPECT_FALSE(c.Receive(300)) << "no more than MaxOutstandingR2T at once";
  std::uint32_t expected_offset = 0;
  // Each pass answers r2ts[n]. Answering the first two (n = 0, 1) releases the R2Ts for offsets
  // 8192 and 12288, which are appended so the loop reaches four.
  for (std::uint32_t n = 0; n < 4; ++n) {
    const Pdu r2t = r2ts[n];
    EXPECT_EQ(r2t.bhs.itt(), 9u);
    EXPECT_EQ(r2t.bhs.r2t_sn(), n) << "R2TSN";
    EXPECT_EQ(r2t.bhs.buffer_offset(), expected_offset);
    EXPECT_EQ(r2t.bhs.desired_data_transfer_length(), 4096u);
    // Two PDUs of 2 KiB answer each R2T.
    for (std::uint32_t part = 0; part < 2; ++part) {
      // DataSN restarts at 0 for each R2T. The fill byte 0x10 + n marks each burst, so the checks
      // below find 0x10 at the start and 0x13 in the last 4 KiB.
      c.Send(DataOut(9, r2t.bhs.ttt(), part, r2t.bhs.buffer_offset() + part * 2048, part == 1),
             std::vector<std::uint8_t>(2048, static_cast<std::uint8_t>(0x10 + n)));
    }
    expected_offset += 4096;
    if (n < 2) {
      auto next = c.Receive();
      ASSERT_TRUE(next);
      ASSERT_EQ(next->bhs.opcode(), op::kR2t);
      r2ts.push_back(*next);
    }
  }
  const auto status = c.Receive();
  ASSERT_TRUE(status);
  ASSERT_EQ(status->bhs.opcode(), op::kScsiResponse);
  EXPECT_EQ(status->bhs.status(), kGood);
  EXPECT_EQ(status->bhs.exp_data_sn(), 4u) << "ExpDataSN counts the R2Ts";
  // LBA 8 is byte offset 4096.
  EXPECT_EQ(lun_.Bytes(8 * 512, 4096), std::vector<std::uint8_t>(4096, 0x10));
  EXPECT_EQ(lun_.Bytes(8 * 512 + 12288, 4096), std::vector<std::uint8_t>(4096, 0x13));
}

TEST_F(TransportTest, ImmediateAndUnsolicitedDataThenR2tForTheRest) {
  Client c(port_);
  ASSERT_TRUE(
      Login(c, {{"ImmediateData", "Yes"}, {"InitialR2T", "No"}, {"FirstBurstLength", "4096"}}));
  // 1 KiB immediate, 3 KiB unsolicited, then the target asks for the last 4 KiB.
  c.Send(Command(11, flag::kWrite, 8192, Cdb10(kWrite10, 0, 16)),
         std::vector<std::uint8_t>(1024, 0xA1));
  // Unsolicited Data-Out carries kReservedTag, and its F ends the first burst at 1024 + 3072 =
  // 4096 bytes, which is FirstBurstLength.
  c.Send(DataOut(11, kReservedTag, 0, 1024, true), std::vector<std::uint8_t>(3072, 0xA2));
  const auto r2t = c.Receive();
  ASSERT_TRUE(r2t);
  ASSERT_EQ(r2t->bhs.opcode(), op::kR2t);
  EXPECT_EQ(r2t->bhs.buffer_offset(), 4096u);
  EXPECT_EQ(r2t->bhs.desired_data_transfer_length(), 4096u);
  c.Send(DataOut(11, r2t->bhs.ttt(), 0, 4096, true), std::vector<std::uint8_t>(4096, 0xA3));
  const auto status = c.Receive();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->bhs.opcode(), op::kScsiResponse);
  EXPECT_EQ(status->bhs.status(), kGood);
  EXPECT_EQ(lun_.Bytes(0, 1024), std::vector<std::uint8_t>(1024, 0xA1));
  EXPECT_EQ(lun_.Bytes(1024, 3072), std::vector<std::uint8_t>(3072, 0xA2));
  EXPECT_EQ(lun_.Bytes(4096, 4096), std::vector<std::uint8_t>(4096, 0xA3));
}

TEST_F(TransportTest, ImmediateDataFillingTheFirstBurstIsFollowedByAnR2t) {
  Client c(port_);
  ASSERT_TRUE(
      Login(c, {{"ImmediateData", "Yes"}, {"InitialR2T", "No"}, {"FirstBurstLength", "4096"}}));
  // No F bit, yet the immediate data is all the unsolicited data allowed.
  c.Send(Command(16, flag::kWrite, 8192, Cdb10(kWrite10, 0, 16)),
         std::vector<std::uint8_t>(4096, 0xB1));
  // With FirstBurstLength already filled, no unsolicited Data-Out may follow, so the target must
  // send the R2T without waiting for an F bit.
  const auto r2t = c.Receive();
  ASSERT_TRUE(r2t) << "the target waits for unsolicited data that may not come";
  ASSERT_EQ(r2t->bhs.opcode(), op::kR2t);
  EXPECT_EQ(r2t->bhs.buffer_offset(), 4096u);
  EXPECT_EQ(r2t->bhs.desired_data_transfer_length(), 4096u);
  c.Send(DataOut(16, r2t->bhs.ttt(), 0, 4096, true), std::vector<std::uint8_t>(4096, 0xB2));
  const auto status = c.Receive();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->bhs.opcode(), op::kScsiResponse);
  EXPECT_EQ(status->bhs.status(), kGood);
  EXPECT_EQ(lun_.Bytes(0, 4096), std::vector<std::uint8_t>(4096, 0xB1));
  EXPECT_EQ(lun_.Bytes(4096, 4096), std::vector<std::uint8_t>(4096, 0xB2));
}

TEST_F(TransportTest, OutOfSequenceDataOutFailsTheCommandButNotTheSession) {
  Client c(port_);
  ASSERT_TRUE(Login(c, {{"ImmediateData", "No"}, {"InitialR2T", "Yes"}}));
  c.Send(Command(12, flag::kFinal | flag::kWrite, 1024, Cdb10(kWrite10, 0, 2)));
  const auto r2t = c.Receive();
  ASSERT_TRUE(r2t);
  // DataSN 5 arrives where 0 is due.
  c.Send(DataOut(12, r2t->bhs.ttt(), 5, 0, true), std::vector<std::uint8_t>(1024, 1));
  const auto status = c.Receive();
  ASSERT_TRUE(status);
  ASSERT_EQ(status->bhs.opcode(), op::kScsiResponse);
  EXPECT_EQ(status->bhs.status(), kCheckCondition);
  EXPECT_EQ(lun_.writes(), 0);
  // The session goes on.
  c.Send(Command(13, flag::kFinal, 0, kTestUnitReady));
  const auto tur = c.Receive();
  ASSERT_TRUE(tur);
  EXPECT_EQ(tur->bhs.opcode(), op::kScsiResponse);
  EXPECT_EQ(tur->bhs.itt(), 13u);
}

TEST_F(TransportTest, FinalBitBeforeTheEndOfTheBurstFailsOnlyThatCommand) {
  Client c(port_);
  ASSERT_TRUE(Login(c, {{"ImmediateData", "No"}, {"InitialR2T", "Yes"}}));
  // No unsolicited data is allowed, so the single R2T asks for all 1024 bytes.
  c.Send(Command(14, flag::kFinal | flag::kWrite, 1024, Cdb10(kWrite10, 0, 2)));
  const auto r2t = c.Receive();
  ASSERT_TRUE(r2t);
  ASSERT_EQ(r2t->bhs.opcode(), op::kR2t);
  // Half the burst, marked as its end.
  c.Send(DataOut(14, r2t->bhs.ttt(), 0, 0, true), std::vector<std::uint8_t>(512, 0x55));
  const auto status = c.Receive();
  ASSERT_TRUE(status);
  ASSERT_EQ(status->bhs.opcode(), op::kScsiResponse);
  EXPECT_EQ(status->bhs.itt(), 14u);
  EXPECT_EQ(status->bhs.status(), kCheckCondition);
  EXPECT_EQ(lun_.writes(), 0);
  // The stream is still in step: the next PDUs are read as headers and answered.
  c.Send(Command(15, flag::kFinal, 0, kTestUnitReady));
  const auto tur = c.Receive();
  ASSERT_TRUE(tur);
  EXPECT_EQ(tur->bhs.opcode(), op::kScsiResponse);
  EXPECT_EQ(tur->bhs.itt(), 15u);
  EXPECT_EQ(tur->bhs.status(), kGood);
}

// A read's answer is gathered with others to save system calls; a flush arriving with it must
// not keep it back while the disk works.
TEST_F(TransportTest, AnswersAlreadyDoneLeaveBeforeASlowCommandRuns) {
  Client c(port_);
  ASSERT_TRUE(Login(c, {}));
  lun_.Fill(0, 512, 0x5A);
  // SYNCHRONIZE CACHE now blocks inside MemoryLun until it is released.
  lun_.HoldSync(true);
  c.SendTogether({Command(40, flag::kFinal | flag::kRead, 512, Cdb10(kRead10, 0, 1)),
                  Command(41, flag::kFinal, 0, Cdb10(kSyncCache10, 0, 0))});
  std::vector<std::uint8_t> read;
  std::optional<Pdu> status;
  // Collects Data-In until the read's status arrives, either on a SCSI Response or on a Data-In
  // with S set. A timeout leaves status empty.
  while (!status) {
    auto r = c.Receive();
    if (!r) break;
    if (r->bhs.opcode() == op::kDataIn) read.insert(read.end(), r->data.begin(), r->data.end());
    if (r->bhs.opcode() == op::kScsiResponse || r->bhs.has_flag(flag::kStatus))
      status = std::move(r);
  }
  const bool read_answered_while_held = status.has_value();
  // Released before the assertion, so a failure does not leave the flush holding the server for up
  // to 10 s.
  lun_.HoldSync(false);
  ASSERT_TRUE(read_answered_while_held) << "the read's answer waited for the flush";
  EXPECT_EQ(status->bhs.itt(), 40u);
  EXPECT_EQ(status->bhs.status(), kGood);
  EXPECT_EQ(read, std::vector<std::uint8_t>(512, 0x5A));
  const auto sync = c.Receive();
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->bhs.opcode(), op::kScsiResponse);
  EXPECT_EQ(sync->bhs.itt(), 41u);
  EXPECT_EQ(sync->bhs.status(), kGood);
}

TEST_F(TransportTest, CommandsOutsideTheWindowAreIgnored) {
  Client c(port_);
  const auto login = Login(c, {});
  ASSERT_TRUE(login);
  const std::uint32_t max_cmd_sn = login->bhs.max_cmd_sn();
  Bhs high = Command(20, flag::kFinal, 0, kTestUnitReady);
  // One past MaxCmdSN, and below CmdSN 100: both fall outside the window and are dropped without
  // an answer.
  high.set_cmd_sn(max_cmd_sn + 1);
  c.Send(high);
  Bhs low = Command(21, flag::kFinal, 0, kTestUnitReady);
  low.set_cmd_sn(cmd_sn_start - 1);
  c.Send(low);
  // Command advanced cmd_sn_ twice; resetting it sends the next command at 100, the first number
  // in the window.
  cmd_sn_ = cmd_sn_start;
  c.Send(Command(22, flag::kFinal, 0, kTestUnitReady));
  const auto r = c.Receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bhs.itt(), 22u) << "only the command in the window is answered";
  EXPECT_EQ(r->bhs.exp_cmd_sn(), cmd_sn_start + 1) << "ExpCmdSN";
}

TEST_F(TransportTest, NopOutIsEchoedAndUnknownOpcodesRejected) {
  Client c(port_);
  ASSERT_TRUE(Login(c, {}));
  Bhs nop;
  nop.Reset(op::kNopOut, flag::kFinal);
  nop.set_immediate(true);
  nop.set_itt(30);
  // The ITT asks for an answer and the TTT is reserved, so the NOP-In echoes the ITT and the data.
  nop.set_ttt(kReservedTag);
  nop.set_cmd_sn(cmd_sn_);
  c.Send(nop, {'p', 'i', 'n', 'g', '!'});
  auto r = c.Receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bhs.opcode(), op::kNopIn);
  EXPECT_EQ(r->bhs.itt(), 30u);
  EXPECT_EQ(r->bhs.ttt(), kReservedTag);
  EXPECT_EQ(r->data, (std::vector<std::uint8_t>{'p', 'i', 'n', 'g', '!'}));

  Bhs odd;
  // An opcode the target does not know; the Reject returns the whole offending header as its data.
  odd.Reset(kUnknownOpcode, flag::kFinal);
  odd.set_itt(31);
  c.Send(odd);
  r = c.Receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bhs.opcode(), op::kReject);
  EXPECT_EQ(r->bhs.reject_reason(), reject::kCommandNotSupported);
  ASSERT_EQ(r->data.size(), kBhsLength);
  EXPECT_EQ(Header(r->data).opcode(), kUnknownOpcode) << "the rejected header comes back";
}

TEST_F(TransportTest, HeaderDigestsAreCheckedAndSent) {
  Client c(port_);
  const auto login = Login(c, {{"HeaderDigest", "CRC32C"}});
  ASSERT_TRUE(login);
  EXPECT_EQ(Keys(login->data).at("HeaderDigest"), "CRC32C");
  // Turned on only after the login response, which itself came without digests.
  c.header_digest = true;
  c.Send(Command(40, flag::kFinal, 0, kTestUnitReady));
  const auto r = c.Receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bhs.itt(), 40u);
}

TEST_F(TransportTest, DigestsStartOnlyAfterTheLastLoginResponse) {
  Client c(port_);
  // The operational stage over two exchanges: digests agreed in the first, none on the
  // login PDUs that follow.
  Bhs first = LoginRequest(1);
  // With T clear and the operational stage kept, the target answers without ending the login.
  first.set_login_stages(false, LoginStage::kOperational, LoginStage::kOperational);
  c.Send(first, Text({{"InitiatorName", kInitiator},
                      {"TargetName", kTarget},
                      {"HeaderDigest", "CRC32C"},
                      {"DataDigest", "CRC32C"}}));
  auto r = c.Receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bhs.status_class(), login_status::kSuccess);
  EXPECT_FALSE(r->bhs.transit()) << "no transit yet";
  EXPECT_EQ(Keys(r->data).at("DataDigest"), "CRC32C");
  // Sets T to full feature. Both this request and its answer still travel without digests.
  c.Send(LoginRequest(1), Text({{"MaxBurstLength", "65536"}}));
  r = c.Receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bhs.status_class(), login_status::kSuccess);
  EXPECT_NE(r->bhs.tsih(), 0) << "TSIH";
  stat_sn_ = r->bhs.stat_sn() + 1;
  // From here on both directions carry digests. The six data bytes are padded to eight, and the
  // data digest covers all eight.
  c.header_digest = true;
  c.data_digest = true;
  Bhs nop;
  nop.Reset(op::kNopOut, flag::kFinal);
  nop.set_immediate(true);
  nop.set_itt(41);
  nop.set_ttt(kReservedTag);
  nop.set_cmd_sn(cmd_sn_);
  c.Send(nop, {1, 2, 3, 4, 5, 6});
  r = c.Receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bhs.opcode(), op::kNopIn);
  EXPECT_EQ(r->data, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
}

TEST_F(TransportTest, SameInitiatorPortReplacesItsOldSession) {
  Client first(port_);
  // ISID 5 in both logins means the same initiator port, so the second login replaces the first
  // session.
  ASSERT_TRUE(Login(first, {}, 5));
  Client second(port_);
  const auto r = Login(second, {}, 5);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bhs.status_class(), login_status::kSuccess);
  EXPECT_TRUE(first.Closed()) << "the old session ends";
  // The device saw the old nexus leave before the new one came.
  EXPECT_EQ(lun_.events(), (std::vector<std::string>{"in", "out", "in"}));

  // A new connection naming the session's TSIH takes the session over.
  const std::uint16_t tsih = r->bhs.tsih();
  Client third(port_);
  // Reinstatement: the same ISID together with the session's TSIH.
  const auto again = Login(third, {}, 5, tsih);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bhs.status_class(), login_status::kSuccess);
  EXPECT_EQ(again->bhs.tsih(), tsih);
  EXPECT_TRUE(second.Closed());
  // Another initiator port cannot take it.
  Client stranger(port_);
  // ISID 9 with another port's TSIH is refused as a session that does not exist, and third keeps
  // its connection.
  const auto refused = Login(stranger, {}, 9, tsih);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->bhs.status_detail(), login_status::kSessionDoesNotExist);
  EXPECT_FALSE(third.Closed(300));

  Client other_isid(port_);
  ASSERT_TRUE(Login(other_isid, {}, 6));
  EXPECT_FALSE(third.Closed(300)) << "another ISID is another session";
}

TEST_F(TransportTest, AbortTaskDropsAWriteWaitingForData) {
  Client c(port_);
  ASSERT_TRUE(Login(c, {{"ImmediateData", "No"}, {"InitialR2T", "Yes"}}));
  c.Send(Command(50, flag::kFinal | flag::kWrite, 1024, Cdb10(kWrite10, 0, 2)));
  const auto r2t = c.Receive();
  ASSERT_TRUE(r2t);
  Bhs tmf;
  tmf.Reset(op::kTaskManagement, 0);
  tmf.set_immediate(true);
  // Immediate, so it is acted on at once without consuming a CmdSN. The referenced task tag names
  // the write that is waiting for data.
  tmf.set_tmf_function(tmf::kAbortTask);
  tmf.set_itt(51);
  tmf.set_referenced_task_tag(50);
  tmf.set_cmd_sn(cmd_sn_);
  c.Send(tmf);
  const auto r = c.Receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bhs.opcode(), op::kTaskManagementResponse);
  EXPECT_EQ(r->bhs.response(), tmf::kFunctionComplete);
  // Late data for the aborted task is dropped quietly; the write never happens.
  c.Send(DataOut(50, r2t->bhs.ttt(), 0, 0, true), std::vector<std::uint8_t>(1024, 1));
  c.Send(Command(52, flag::kFinal, 0, kTestUnitReady));
  // That the TUR's answer is the next PDU shows the late Data-Out drew no response.
  const auto tur = c.Receive();
  ASSERT_TRUE(tur);
  EXPECT_EQ(tur->bhs.itt(), 52u);
  EXPECT_EQ(lun_.writes(), 0);

  // The same header is reused for a logical unit reset, which reaches MemoryLun's Reset.
  tmf.Reset(op::kTaskManagement, 0);
  tmf.set_immediate(true);
  tmf.set_tmf_function(tmf::kLogicalUnitReset);
  tmf.set_itt(53);
  tmf.set_cmd_sn(cmd_sn_);
  c.Send(tmf);
  const auto reset = c.Receive();
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->bhs.response(), tmf::kFunctionComplete);
  EXPECT_EQ(lun_.events().back(), "reset");
}

TEST_F(TransportTest, AbortTaskForACommandNotYetReceivedKeepsItFromRunning) {
  Client c(port_);
  ASSERT_TRUE(Login(c, {{"ImmediateData", "Yes"}}));
  // The abort overtakes the write it names (CmdSN 100, ITT 55).
  Bhs tmf;
  tmf.Reset(op::kTaskManagement, 0);
  tmf.set_immediate(true);
  tmf.set_tmf_function(tmf::kAbortTask);
  tmf.set_itt(56);
  tmf.set_referenced_task_tag(55);
  // The TMF takes CmdSN 101 and names CmdSN 100 as the task's own, so the target hears of the
  // command before it arrives.
  tmf.set_cmd_sn(cmd_sn_start + 1);
  tmf.set_ref_cmd_sn(cmd_sn_start);
  c.Send(tmf);
  auto r = c.Receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bhs.opcode(), op::kTaskManagementResponse);
  EXPECT_EQ(r->bhs.response(), tmf::kFunctionComplete);
  EXPECT_EQ(r->bhs.exp_cmd_sn(), cmd_sn_start + 1) << "its CmdSN counts as received";
  // cmd_sn_ is still 100, so the write carries the aborted CmdSN and is dropped; the TUR takes
  // 101.
  c.Send(Command(55, flag::kFinal | flag::kWrite, 512, Cdb10(kWrite10, 0, 1)),
         std::vector<std::uint8_t>(512, 9));
  c.Send(Command(57, flag::kFinal, 0, kTestUnitReady));
  r = c.Receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bhs.itt(), 57u) << "the aborted write is not answered";
  EXPECT_EQ(lun_.writes(), 0);
}

TEST_F(TransportTest, ADataDigestErrorIsRejectedBeforeTheConnectionCloses) {
  Client c(port_);
  ASSERT_TRUE(Login(c, {{"DataDigest", "CRC32C"}}));
  Bhs nop;
  nop.Reset(op::kNopOut, flag::kFinal);
  nop.set_immediate(true);
  nop.set_itt(58);
  nop.set_ttt(kReservedTag);
  nop.set_cmd_sn(cmd_sn_);
  // Built by hand because Client::Send would compute the correct digest. Four data bytes need no
  // padding, and the digest is the true CRC32C with its low bit flipped.
  nop.set_data_segment_length(4);
  std::vector<std::uint8_t> wire(nop.bytes.begin(), nop.bytes.end());
  const std::uint8_t data[4] = {1, 2, 3, 4};
  const std::uint32_t wrong = Crc32c(data, 4) ^ 1;
  wire.insert(wire.end(), data, data + 4);
  wire.insert(wire.end(), reinterpret_cast<const std::uint8_t*>(&wrong),
              reinterpret_cast<const std::uint8_t*>(&wrong) + 4);
  ASSERT_EQ(send(c.fd(), wire.data(), wire.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(wire.size()));
  // Turned on only now, so Receive expects a data digest on the Reject. Header digests were not
  // negotiated.
  c.data_digest = true;
  const auto r = c.Receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bhs.opcode(), op::kReject);
  EXPECT_EQ(r->bhs.reject_reason(), reject::kDataDigestError);
  ASSERT_EQ(r->data.size(), kBhsLength);
  EXPECT_EQ(Header(r->data).itt(), 58u) << "the rejected header comes back";
  EXPECT_TRUE(c.Closed());
}

TEST_F(TransportTest, GarbageNeverTakesTheTargetDown) {
  // Random headers of every opcode, before and after login, with and without data: each
  // connection may fail, the target may not.
  std::uint32_t seed = 12345;
  // A fixed-seed linear congruential generator, so every run sends the same bytes; the top 24 bits
  // of the 32-bit state are used.
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int i = 0; i < 150; ++i) {
    Client c(port_);
    ASSERT_TRUE(c.connected());
    const bool logged_in = i % 2 == 1;
    if (logged_in) {
      ASSERT_TRUE(Login(c, {{"ImmediateData", "Yes"}, {"InitialR2T", "No"}}));
    }
    Bhs b;
    for (auto& byte : b.bytes) byte = static_cast<std::uint8_t>(next());
    // Opcodes cycle through all 64 values of the six-bit opcode field, with every other connection
    // logged in.
    b.set_opcode(static_cast<std::uint8_t>(i % 0x40));
    // Total AHS length of 0, 4 or 8, and up to 599 data bytes sent without padding, so the target
    // may misread the framing that follows.
    b.set_total_ahs_length(next() % 3 * 4);  // a little AHS now and then
    std::vector<std::uint8_t> data(next() % 600);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(next());
    b.set_data_segment_length(static_cast<std::uint32_t>(data.size()));
    if (logged_in) b.set_cmd_sn(cmd_sn_start);  // in the window, so it is acted on
    std::vector<std::uint8_t> wire(b.bytes.begin(), b.bytes.end());
    wire.insert(wire.end(), data.begin(), data.end());
    // The result is ignored: the target may already have closed the connection.
    send(c.fd(), wire.data(), wire.size(), MSG_NOSIGNAL);
    // A short wait that drains any answer; its content does not matter.
    c.Receive(20);
  }
  // After all 150 connections, a fresh login and a command still succeed.
  Client c(port_);
  const auto r = Login(c, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bhs.status_class(), login_status::kSuccess);
  c.Send(Command(70, flag::kFinal, 0, kTestUnitReady));
  const auto tur = c.Receive();
  ASSERT_TRUE(tur);
  EXPECT_EQ(tur->bhs.itt(), 70u);
}

TEST_F(TransportTest, WritesAnnouncingMoreThanTheDiskTakesAreRefusedUpFront) {
  Client c(port_);
  ASSERT_TRUE(Login(c, {{"ImmediateData", "No"}, {"InitialR2T", "Yes"}}));
  // One block, but 128 MiB announced: refused at once, no R2T asks for the data.
  c.Send(Command(80, flag::kFinal | flag::kWrite, 128u << 20, Cdb10(kWrite10, 0, 1)));
  auto r = c.Receive();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->bhs.opcode(), op::kScsiResponse);
  EXPECT_EQ(r->bhs.status(), kCheckCondition);
  // Two bytes of SenseLength plus at least 14 bytes of sense data must be present before the key
  // and the ASC are read.
  ASSERT_GE(r->data.size(), 2u + 14u);
  EXPECT_EQ(scsi::SenseKeyOf(Sense(r->data)), scsi::sense_key::kIllegalRequest);
  EXPECT_EQ(scsi::SenseCodeOf(Sense(r->data)), scsi::asc::kInvalidFieldInCdb);
  // The largest transfer the disk takes is asked for as usual.
  c.Send(Command(81, flag::kFinal | flag::kWrite, 4u << 20, Cdb10(kWrite10, 0, 8192)));
  r = c.Receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bhs.opcode(), op::kR2t);
  // Only an R2T went out, so no data was written.
  EXPECT_EQ(lun_.writes(), 0);
}

TEST_F(TransportTest, WritesWaitingForDataCloseTheCommandWindow) {
  Client c(port_);
  const auto login = Login(c, {{"ImmediateData", "No"}, {"InitialR2T", "Yes"}});
  ASSERT_TRUE(login);
  const std::uint32_t window_end = login->bhs.max_cmd_sn();
  // ExpCmdSN 100 and MaxCmdSN 131 make a window of 32 commands.
  ASSERT_EQ(window_end, cmd_sn_start + 31);
  // Fill every slot with a write whose data never comes; MaxCmdSN stays put.
  std::vector<std::uint32_t> ttts;
  // Each write's R2T goes unanswered, so every command keeps its slot and each R2T repeats
  // MaxCmdSN 131.
  for (std::uint32_t i = 0; i < 32; ++i) {
    c.Send(Command(100 + i, flag::kFinal | flag::kWrite, 512, Cdb10(kWrite10, i, 1)));
    const auto r2t = c.Receive();
    ASSERT_TRUE(r2t);
    ASSERT_EQ(r2t->bhs.opcode(), op::kR2t);
    EXPECT_EQ(r2t->bhs.max_cmd_sn(), window_end) << i;
    ttts.push_back(r2t->bhs.ttt());
  }
  // The window is closed: a further command is not carried out.
  const std::uint32_t blocked_sn = cmd_sn_;
  c.Send(Command(200, flag::kFinal, 0, kTestUnitReady));
  EXPECT_FALSE(c.Receive(300)) << "a command beyond MaxCmdSN is ignored";
  // An immediate write is turned away once its own few slots are taken.
  std::optional<Pdu> reject;
  // Immediate commands consume no CmdSN: each is sent with the current cmd_sn_, and the decrement
  // undoes Command's increment. Up to 16 tries are made until one is refused.
  for (std::uint32_t i = 0; i < 16 && !reject; ++i) {
    Bhs b = Command(300 + i, flag::kFinal | flag::kWrite, 512, Cdb10(kWrite10, 100, 1));
    b.set_immediate(true);
    b.set_cmd_sn(cmd_sn_);
    --cmd_sn_;
    c.Send(b);
    auto r = c.Receive();
    ASSERT_TRUE(r);
    if (r->bhs.opcode() == op::kReject) reject = r;
  }
  ASSERT_TRUE(reject) << "immediate writes are not queued without limit";
  EXPECT_EQ(reject->bhs.reject_reason(), reject::kImmediateCommandReject);

  // One write gets its data: its slot opens again.
  c.Send(DataOut(100, ttts[0], 0, 0, true), std::vector<std::uint8_t>(512, 7));
  const auto status = c.Receive();
  ASSERT_TRUE(status);
  ASSERT_EQ(status->bhs.opcode(), op::kScsiResponse);
  EXPECT_EQ(status->bhs.exp_cmd_sn(), blocked_sn) << "ExpCmdSN";
  EXPECT_EQ(status->bhs.max_cmd_sn(), blocked_sn) << "MaxCmdSN: one slot";
  // CmdSN 132 was never accepted, so the next command reuses it.
  cmd_sn_ = blocked_sn;
  c.Send(Command(201, flag::kFinal, 0, kTestUnitReady));
  const auto tur = c.Receive();
  ASSERT_TRUE(tur);
  EXPECT_EQ(tur->bhs.opcode(), op::kScsiResponse);
  EXPECT_EQ(tur->bhs.itt(), 201u);
}

TEST_F(TransportTest, LogoutEndsTheSession) {
  Client c(port_);
  ASSERT_TRUE(Login(c, {}));
  Bhs logout;
  logout.Reset(op::kLogout, flag::kFinal);
  logout.set_immediate(true);
  logout.set_itt(60);
  logout.set_cmd_sn(cmd_sn_);
  c.Send(logout);
  const auto r = c.Receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bhs.opcode(), op::kLogoutResponse);
  EXPECT_EQ(r->bhs.response(), logout::kClosed);
  EXPECT_TRUE(c.Closed());
  // The out event may be recorded after the close is seen, so the events are polled for up to one
  // second.
  for (int i = 0; i < 100 && lun_.events().size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(lun_.events(), (std::vector<std::string>{"in", "out"}));
}

// A target that requires CHAP, met PDU by PDU: the stages and the target's answer to the
// initiator's challenge that initiators' tools do not show.
class ChapTransportTest : public TransportTest {
 protected:
  // kTargetSecret answers the target's challenge and kInitiatorSecret answers the initiator's, as
  // MutualChapStepByStep computes them.
  static constexpr char kTargetSecret[] = "target secret 1";
  static constexpr char kInitiatorSecret[] = "initiator secret 2";

  void SetUp() override {
    // Stored before the base SetUp copies them into the host's settings.
    settings_.target_secret = kTargetSecret;
    settings_.initiator_secret = kInitiatorSecret;
    TransportTest::SetUp();
  }

  static Bhs Stage(LoginStage csg, std::optional<LoginStage> transit_to) {
    Bhs b = LoginRequest(1);
    // T is set only when a next stage is given; without one, the NSG field holds kSecurity and is
    // not used.
    b.set_login_stages(transit_to.has_value(), csg, transit_to.value_or(LoginStage::kSecurity));
    return b;
  }

  static void ExpectAuthenticationFailure(Client& c, const std::optional<Pdu>& r) {
    // These ASSERTs sit in a void helper, so a missing response returns from the helper only and
    // not from the test.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bhs.status_class(), login_status::kInitiatorError);
    EXPECT_EQ(r->bhs.status_detail(), login_status::kAuthenticationFailure);
    EXPECT_TRUE(c.Closed());
  }
};

TEST_F(ChapTransportTest, MutualChapStepByStep) {
  Client c(port_);
  // The target picks CHAP from None,CHAP and keeps T clear, staying in the security stage.
  c.Send(Stage(LoginStage::kSecurity, LoginStage::kOperational),
         Text({{"InitiatorName", kInitiator},
               {"SessionType", "Normal"},
               {"TargetName", kTarget},
               {"AuthMethod", "None,CHAP"}}));
  auto r = c.Receive();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->bhs.status_class(), login_status::kSuccess);
  EXPECT_FALSE(r->bhs.transit()) << "no transit while CHAP is ahead";
  EXPECT_EQ(r->bhs.csg(), LoginStage::kSecurity);
  EXPECT_EQ(Keys(r->data).at("AuthMethod"), "CHAP");

  // The initiator offers algorithms 5 and 7; the target picks 7 and sends its identifier and a
  // 32-byte challenge, which is answered below with SHA-256.
  c.Send(Stage(LoginStage::kSecurity, std::nullopt), Text({{"CHAP_A", "5,7"}}));
  r = c.Receive();
  ASSERT_TRUE(r);
  auto keys = Keys(r->data);
  ASSERT_EQ(keys.at("CHAP_A"), "7");
  const auto identifier = static_cast<std::uint8_t>(std::stoi(keys.at("CHAP_I")));
  const auto challenge = DecodeBinaryValue(keys.at("CHAP_C"), kMaxChapBinary);
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->size(), 32u);

  const std::vector<std::uint8_t> ours = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4};
  // CHAP_R answers the target. CHAP_I 200 and a 16-byte CHAP_C ask the target to prove itself too,
  // which makes the exchange mutual.
  c.Send(Stage(LoginStage::kSecurity, LoginStage::kOperational),
         Text({{"CHAP_N", kInitiator},
               {"CHAP_R", HexBinaryValue(ChapDigest(ChapAlgorithm::kSha256, identifier,
                                                    kTargetSecret, *challenge))},
               {"CHAP_I", "200"},
               {"CHAP_C", HexBinaryValue(ours)}}));
  r = c.Receive();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->bhs.status_class(), login_status::kSuccess);
  EXPECT_TRUE(r->bhs.transit()) << "on to the operational stage";
  EXPECT_EQ(r->bhs.nsg(), LoginStage::kOperational);
  // The target names itself in CHAP_N and answers with the digest of identifier 200,
  // kInitiatorSecret and the initiator's challenge.
  keys = Keys(r->data);
  EXPECT_EQ(keys.at("CHAP_N"), kTarget);
  EXPECT_EQ(keys.at("CHAP_R"),
            HexBinaryValue(ChapDigest(ChapAlgorithm::kSha256, 200, kInitiatorSecret, ours)));

  c.Send(Stage(LoginStage::kOperational, LoginStage::kFullFeature),
         Text({{"MaxRecvDataSegmentLength", "65536"}}));
  r = c.Receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bhs.status_class(), login_status::kSuccess);
  EXPECT_EQ(r->bhs.nsg(), LoginStage::kFullFeature);
  EXPECT_EQ(lun_.events(), std::vector<std::string>{"in"});
}

TEST_F(ChapTransportTest, AWrongResponseEndsTheLogin) {
  Client c(port_);
  c.Send(Stage(LoginStage::kSecurity, LoginStage::kOperational),
         Text({{"InitiatorName", kInitiator}, {"TargetName", kTarget}, {"AuthMethod", "CHAP"}}));
  ASSERT_TRUE(c.Receive());
  // Algorithm 5 is taken, and the answer is an MD5 digest over a secret the target does not hold.
  c.Send(Stage(LoginStage::kSecurity, std::nullopt), Text({{"CHAP_A", "5"}}));
  const auto r = c.Receive();
  ASSERT_TRUE(r);
  const auto keys = Keys(r->data);
  const auto challenge = DecodeBinaryValue(keys.at("CHAP_C"), kMaxChapBinary);
  ASSERT_TRUE(challenge);
  const auto identifier = static_cast<std::uint8_t>(std::stoi(keys.at("CHAP_I")));
  c.Send(Stage(LoginStage::kSecurity, LoginStage::kOperational),
         Text({{"CHAP_N", kInitiator},
               {"CHAP_R", HexBinaryValue(ChapDigest(ChapAlgorithm::kMd5, identifier,
                                                    "a guessed secret", *challenge))}}));
  ExpectAuthenticationFailure(c, c.Receive());
  EXPECT_TRUE(lun_.events().empty());
}

// Guessing the secret, on many connections at once: what the target answers, counted.
class ChapGuessingTest : public ChapTransportTest {
 protected:
  static constexpr char kWrongSecret[] = "a guessed secret";
  // Longer than any wait the target imposes on an answer it checks.
  static constexpr int kPatienceMs = 10000;

  // One login up to the answer to the target's challenge, from `source` with `secret`; the
  // target's response to that answer, or nothing when none came.
  std::optional<Pdu> Attempt(const char* source, const char* secret, int timeout_ms) {
    // Each attempt uses its own connection, bound to `source` when one is given; any failure on
    // the way returns nothing.
    Client c(port_, source);
    if (!c.connected()) return std::nullopt;
    c.Send(Stage(LoginStage::kSecurity, LoginStage::kOperational),
           Text({{"InitiatorName", kInitiator}, {"TargetName", kTarget}, {"AuthMethod", "CHAP"}}));
    if (!c.Receive()) return std::nullopt;
    c.Send(Stage(LoginStage::kSecurity, std::nullopt), Text({{"CHAP_A", "5"}}));
    const auto challenge = c.Receive();
    if (!challenge) return std::nullopt;
    const auto keys = Keys(challenge->data);
    const auto value = DecodeBinaryValue(keys.at("CHAP_C"), kMaxChapBinary);
    if (!value) return std::nullopt;
    const std::string response = HexBinaryValue(
        ChapDigest(ChapAlgorithm::kMd5, static_cast<std::uint8_t>(std::stoi(keys.at("CHAP_I"))),
                   secret, *value));
    {
      // Keeps the first 50 responses, under a lock because many threads add to the list, so the
      // console test can search for them.
      const std::lock_guard lock(mutex_);
      if (responses_.size() < 50) responses_.push_back(response);
    }
    c.Send(Stage(LoginStage::kSecurity, LoginStage::kOperational),
           Text({{"CHAP_N", kInitiator}, {"CHAP_R", response}}));
    // Only the wait for the verdict uses timeout_ms; the earlier steps use Receive's default.
    return c.Receive(timeout_ms);
  }

  // What wrong answers got back.
  struct Tally {
    std::atomic<int> checked{0};   // refused as wrong: the target looked at them
    std::atomic<int> not_now{0};   // refused unchecked, to be tried later
    std::atomic<int> answered{0};  // every refusal
    std::atomic<int> unanswered{0};
  };
  // Sorts a response by status class and detail. A response of any other kind counts only as
  // answered, so answered can exceed checked plus not_now.
  void Count(const std::optional<Pdu>& r, Tally& tally) {
    if (!r) {
      ++tally.unanswered;
      return;
    }
    ++tally.answered;
    const auto detail = std::pair(r->bhs.status_class(), r->bhs.status_detail());
    if (detail == std::pair(login_status::kInitiatorError, login_status::kAuthenticationFailure)) {
      ++tally.checked;
    } else if (detail == std::pair(login_status::kTargetError, login_status::kServiceUnavailable)) {
      ++tally.not_now;
    }
  }

  // `threads` guessers, each one connection after the other, until `stop` (or `limit`
  // attempts in all); `source(i)` picks the address of the i-th attempt.
  template <typename Source>
  std::vector<std::thread> Guess(int threads, Tally& tally, std::atomic<bool>& stop, Source source,
                                 int limit = 1 << 30) {
    // started_ numbers attempts across all threads, so limit caps the total and source(i) sees
    // each index once. stop is read before each attempt, so an attempt in flight still finishes.
    // The threads hold tally, stop and the fixture by reference, so the caller must join them
    // first.
    std::vector<std::thread> guessers;
    for (int t = 0; t < threads; ++t) {
      guessers.emplace_back([&, source, limit] {
        for (;;) {
          const int i = started_++;
          if (stop || i >= limit) return;
          const std::string from = source(i);
          Count(Attempt(from.c_str(), kWrongSecret, kPatienceMs), tally);
        }
      });
    }
    return guessers;
  }

  std::atomic<int> started_{0};
  std::mutex mutex_;
  std::vector<std::string> responses_;
};

TEST_F(ChapGuessingTest, SixteenConnectionsFromOneAddressGetAFewChecksAndOthersStillLogIn) {
  Tally tally;
  std::atomic<bool> stop{false};
  auto guessers = Guess(16, tally, stop, [](int) { return std::string("127.0.0.1"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // The allowed initiator on another address, with the same name as the guesses, meanwhile.
  const auto allowed = Attempt("127.0.0.2", kTargetSecret, 3000);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Read before stop is set and the threads join, so the attempts still in flight do not count.
  const int checked = tally.checked;
  const int answered = tally.answered;
  stop = true;
  for (auto& g : guessers) g.join();
  std::printf("in 3 s, 16 connections from one address: %d wrong answers checked, %d refused\n",
              checked, answered);
  // Three free, then turns at 0.5 and 1.5 s (the next is at 3.5): five. Unthrottled, the same
  // loop had thousands checked in 3 s.
  EXPECT_LE(checked, 6);
  EXPECT_GE(checked, 3);
  EXPECT_EQ(tally.unanswered, 0) << "every guess got its answer within its patience";
  // The rest are told to come back later (target error, service unavailable), not that
  // their secret is wrong: the target never looked at it.
  EXPECT_GT(tally.not_now, 0);
  EXPECT_EQ(tally.checked + tally.not_now, tally.answered);
  ASSERT_TRUE(allowed) << "no answer to the allowed initiator's CHAP answer within 3 s";
  EXPECT_EQ(allowed->bhs.status_class(), login_status::kSuccess);
  EXPECT_TRUE(allowed->bhs.transit());
}

TEST_F(ChapGuessingTest, ManyAddressesUnderOneNameAreHeldToTheNamesPace) {
  // The allowed initiator logs in from 127.0.0.2 before the guessing begins.
  auto r = Attempt("127.0.0.2", kTargetSecret, 3000);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->bhs.status_class(), login_status::kSuccess);
  Tally tally;
  std::atomic<bool> stop{false};
  // Every guess from a loopback address of its own.
  auto guessers = Guess(16, tally, stop, [](int i) {
    return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // A second login from the address that succeeded before, in the midst of the guessing.
  r = Attempt("127.0.0.2", kTargetSecret, 3000);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const int checked = tally.checked;
  stop = true;
  for (auto& g : guessers) g.join();
  std::printf("in 3 s, guesses each from an address of its own: %d checked, %d refused\n", checked,
              tally.answered.load());
  // The name's six free, then turns at 0.25, 0.75 and 1.75 s (the next is at 3.75).
  EXPECT_LE(checked, 10);
  ASSERT_TRUE(r) << "no answer to the allowed initiator's CHAP answer within 3 s";
  EXPECT_EQ(r->bhs.status_class(), login_status::kSuccess)
      << "an address the initiator logged in from is not held to the guessers' pace";
}

TEST_F(ChapGuessingTest, ABurstOfRefusalsIsCountedOnTheConsoleOnceItIsOver) {
  ::testing::internal::CaptureStdout();
  Tally tally;
  std::atomic<bool> stop{false};
  const auto start = std::chrono::steady_clock::now();
  // 300 wrong answers in all, every one from one address.
  auto guessers = Guess(
      16, tally, stop, [](int) { return std::string("127.0.0.1"); }, /*limit=*/300);
  for (auto& g : guessers) g.join();
  const auto end = std::chrono::steady_clock::now();
  // The console's period is 10 s from the first refusal, and the server looks each second.
  std::this_thread::sleep_until(
      std::max(start + std::chrono::seconds(12), end + std::chrono::milliseconds(1500)));
  const std::string console = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(tally.answered, 300) << console;

  int shown = 0;
  std::uint64_t held = 0;
  bool counted_after = false;
  std::size_t pos = 0;
  // Two line forms carry counts. A shown refusal may end with "(N more like it were not shown)",
  // and a later summary reads "N more lines about refused logins". The shown lines plus all the
  // N's must add up to 300.
  while (pos < console.size()) {
    // A last line without a newline ends at the string's end, because npos is larger than any
    // size.
    const std::size_t eol = std::min(console.find('\n', pos), console.size());
    const std::string line = console.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.find("refused login from") != std::string::npos) {
      ++shown;
      if (const auto more = line.rfind(" (");
          more != std::string::npos && line.ends_with(" more like it were not shown)")) {
        // stoull reads the digits just after " (" and stops at the space that follows them.
        held += std::stoull(line.substr(more + 2));
      }
    } else if (const auto at = line.find(" more lines about refused logins");
               at != std::string::npos) {
      counted_after = true;
      // The number is the word before the phrase: searching back from at - 1 finds the space in
      // front of it.
      held += std::stoull(line.substr(line.rfind(' ', at - 1) + 1));
    }
  }
  EXPECT_TRUE(counted_after) << "no line counting the refusals held back\n" << console;
  EXPECT_EQ(shown + held, 300u) << console;
  EXPECT_LE(shown, 20) << console;
  // Neither secret nor any CHAP response reaches the console.
  EXPECT_EQ(console.find(kWrongSecret), std::string::npos);
  EXPECT_EQ(console.find(kTargetSecret), std::string::npos);
  const std::lock_guard lock(mutex_);
  for (const auto& response : responses_) {
    EXPECT_EQ(console.find(response.substr(2)), std::string::npos) << response;
  }
}

// Timeouts short enough to wait for.
class TransportTimeoutTest : public TransportTest {
 protected:
  TransportTimeoutTest() {
    // Set in the constructor, which gtest runs before SetUp hands timeouts_ to the server.
    timeouts_.login = std::chrono::milliseconds(500);
    timeouts_.discovery_idle = std::chrono::milliseconds(500);
  }
};

TEST_F(TransportTimeoutTest, ALoginTricklingInIsCutOffAtItsDeadline) {
  Client c(port_);
  ASSERT_TRUE(c.connected());
  // One byte of a login request every 100 ms: each arrives well within any per-read limit.
  const Bhs b = LoginRequest(1);
  bool closed = false;
  for (std::size_t i = 0; i < 40 && !closed; ++i) {
    // The header has 48 bytes, so 40 single bytes never complete it. Closed(100) both paces the
    // sends and watches for the close.
    send(c.fd(), b.bytes.data() + i, 1, MSG_NOSIGNAL);
    closed = c.Closed(100);
  }
  EXPECT_TRUE(closed) << "the login outlived its deadline";
}

TEST_F(TransportTimeoutTest, AnIdleDiscoverySessionIsClosedButANormalOneIsNot) {
  Client discovery(port_);
  Bhs b = LoginRequest(1);
  // A discovery login needs no TargetName.
  discovery.Send(b, Text({{"InitiatorName", kInitiator}, {"SessionType", "Discovery"}}));
  const auto r = discovery.Receive();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->bhs.status_class(), login_status::kSuccess);

  Client normal(port_);
  ASSERT_TRUE(Login(normal, {}, 2));
  // Both past every deadline.
  EXPECT_TRUE(discovery.Closed(5000));
  // Past the 500 ms discovery idle limit; the normal session is not held to it and still answers.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  normal.Send(Command(90, flag::kFinal, 0, kTestUnitReady));
  const auto tur = normal.Receive();
  ASSERT_TRUE(tur);
  EXPECT_EQ(tur->bhs.itt(), 90u);
}

// Pings short enough to wait for.
class TransportPingTest : public TransportTest {
 protected:
  TransportPingTest() {
    // Short enough that a ping and its deadline both fall within a test's waits.
    timeouts_.ping_interval = std::chrono::milliseconds(200);
    timeouts_.ping_deadline = std::chrono::milliseconds(400);
  }

  // The next PDU, which must be a ping asking for an answer, with StatSN not advanced.
  std::optional<Pdu> ExpectPing(Client& c) {
    auto p = c.Receive(2000);
    EXPECT_TRUE(p);
    if (!p) return p;
    EXPECT_EQ(p->bhs.opcode(), op::kNopIn);
    EXPECT_TRUE(p->bhs.final());
    // The reserved ITT marks a NOP-In the target started itself; the TTT is what an answer has to
    // echo.
    EXPECT_EQ(p->bhs.itt(), kReservedTag);
    EXPECT_NE(p->bhs.ttt(), kReservedTag) << "an answer is wanted";
    EXPECT_EQ(p->bhs.stat_sn(), stat_sn_) << "a ping does not advance StatSN";
    return p;
  }
};

TEST_F(TransportPingTest, AQuietInitiatorThatAnswersNoPingIsDropped) {
  Client c(port_);
  ASSERT_TRUE(Login(c, {}));
  ASSERT_TRUE(ExpectPing(c));
  // The ping goes unanswered.
  EXPECT_TRUE(c.Closed(3000));
  EXPECT_EQ(lun_.events(), (std::vector<std::string>{"in", "out"}));
}

TEST_F(TransportPingTest, AQuietInitiatorThatAnswersIsKept) {
  Client c(port_);
  ASSERT_TRUE(Login(c, {}));
  std::set<std::uint32_t> tags;
  // Several intervals and deadlines long.
  for (int i = 0; i < 6; ++i) {
    const auto ping = ExpectPing(c);
    ASSERT_TRUE(ping);
    tags.insert(ping->bhs.ttt());
    Bhs answer;
    answer.Reset(op::kNopOut, flag::kFinal);
    answer.set_immediate(true);
    // The answer echoes the ping's TTT with a reserved ITT, as an immediate NOP-Out that consumes
    // no CmdSN.
    answer.set_itt(kReservedTag);
    answer.set_ttt(ping->bhs.ttt());
    answer.set_cmd_sn(cmd_sn_);
    answer.set_exp_stat_sn(stat_sn_);
    c.Send(answer);
  }
  // Six different tags: every ping carries a fresh TTT.
  EXPECT_EQ(tags.size(), 6u);
  c.Send(Command(91, flag::kFinal, 0, {0x00}));
  auto tur = c.Receive();
  while (tur && tur->bhs.opcode() == op::kNopIn) tur = c.Receive();  // a ping may come first
  ASSERT_TRUE(tur);
  EXPECT_EQ(tur->bhs.opcode(), op::kScsiResponse);
  EXPECT_EQ(tur->bhs.itt(), 91u);
}

}  // namespace
}  // namespace vandelor::iscsi

namespace vandelor::iscsi {
namespace {

// Logins racing for one initiator port while an older session of it serves: afterwards
// exactly one session serves, and every other connection of that port is closed.
TEST_F(TransportTest, RacingLoginsForOnePortLeaveExactlyOneSession) {
  for (int round = 0; round < 5; ++round) {
    auto old = std::make_unique<Client>(port_);
    // The old session uses ISID 5, and every racer logs in on ISID 5 too.
    ASSERT_TRUE(Login(*old, {}, 5)) << round;
    constexpr int kRacers = 4;
    std::vector<std::unique_ptr<Client>> racers;
    for (int i = 0; i < kRacers; ++i) racers.push_back(std::make_unique<Client>(port_));
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    std::vector<int> accepted(kRacers, 0);
    for (int i = 0; i < kRacers; ++i) {
      threads.emplace_back([&, i] {
        // Each thread waits until all four are ready, so the logins leave close together.
        ++ready;
        while (ready < kRacers) std::this_thread::yield();
        // The text is built here rather than through Login, which writes the fixture's cmd_sn_ and
        // stat_sn_ that all threads share.
        std::string text;
        for (const auto& kv : std::vector<KeyValue>{{"InitiatorName", kInitiator},
                                                    {"SessionType", "Normal"},
                                                    {"TargetName", kTarget}}) {
          AppendKey(text, kv.key, kv.value);
        }
        racers[static_cast<std::size_t>(i)]->Send(LoginRequest(5), {text.begin(), text.end()});
        const auto r = racers[static_cast<std::size_t>(i)]->Receive(10000);
        // Each thread writes only its own slot; the main thread reads them after join.
        accepted[static_cast<std::size_t>(i)] =
            r && r->bhs.status_class() == login_status::kSuccess ? 1 : 0;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(old->Closed()) << "round " << round << ": the older session ends";
    // Every accepted racer tries a write; only one may still be served.
    int served = 0;
    for (int i = 0; i < kRacers; ++i) {
      Client& c = *racers[static_cast<std::size_t>(i)];
      if (accepted[static_cast<std::size_t>(i)] == 0) {
        EXPECT_TRUE(c.Closed()) << "round " << round << ": a refused racer is closed";
        continue;
      }
      Bhs write = Command(900 + static_cast<std::uint32_t>(i), flag::kFinal | flag::kWrite, 512,
                          Cdb10(kWrite10, 0, 1));
      // Every racer's session counts from 100, so the CmdSN is set directly rather than taken from
      // the shared counter.
      write.set_cmd_sn(cmd_sn_start);
      c.Send(write, std::vector<std::uint8_t>(512, static_cast<std::uint8_t>(i)));
      const auto r = c.Receive(1000);
      if (r && r->bhs.opcode() == op::kScsiResponse && r->bhs.status() == kGood) ++served;
    }
    EXPECT_EQ(served, 1) << "round " << round;
    // The device saw each nexus leave before the next came: never two "in" in a row.
    const auto events = lun_.events();
    for (std::size_t i = 1; i < events.size(); ++i) {
      EXPECT_FALSE(events[i] == "in" && events[i - 1] == "in") << "round " << round << " at " << i;
    }
  }
}

// Names past the protocol's limit are refused, and what the console shows of a flood of such
// logins stays small.
TEST_F(TransportTest, OverlongNamesAreRefusedAndTheConsoleStaysShort) {
  const auto discovery = [&](const std::string& name) {
    Client c(port_);
    c.Send(LoginRequest(1), Text({{"InitiatorName", name}, {"SessionType", "Discovery"}}));
    const auto r = c.Receive();
    // The login's status class, or 0xFF when no response came.
    return r ? r->bhs.status_class() : std::uint8_t{0xFF};
  };
  // The prefix is 17 bytes, so the names come to 223 and 224 bytes.
  EXPECT_EQ(discovery("iqn.2026-01.test:" + std::string(223 - 17, 'n')), login_status::kSuccess)
      << "a name of 223 bytes";
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(discovery("iqn.2026-01.test:" + std::string(224 - 17, 'n')),
            login_status::kInitiatorError)
      << "a name of 224 bytes";
  // The console shows refusals at every level; a flood of them with 60 KB names.
  for (int i = 0; i < 200; ++i) {
    Client c(port_);
    c.Send(LoginRequest(1), Text({{"InitiatorName", std::string(60000, 'x')},
                                  {"SessionType", "Normal"},
                                  {"TargetName", kTarget}}));
    const auto r = c.Receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bhs.status_class(), login_status::kInitiatorError);
  }
  const std::string shown = ::testing::internal::GetCapturedStdout();
  // 200 names of 60000 bytes would be 12 MB if printed whole.
  EXPECT_LT(shown.size(), 4000u) << "a few short lines, not 12 MB";
  EXPECT_NE(shown.find("longer than the 223 allowed"), std::string::npos) << shown;
}

}  // namespace
}  // namespace vandelor::iscsi

namespace vandelor::iscsi {
namespace {

TEST_F(TransportTimeoutTest, NopsDoNotKeepADiscoverySessionButRequestsDo) {
  Client nops(port_);
  nops.Send(LoginRequest(1), Text({{"InitiatorName", kInitiator}, {"SessionType", "Discovery"}}));
  ASSERT_TRUE(nops.Receive());
  Client texts(port_);
  texts.Send(LoginRequest(2), Text({{"InitiatorName", kInitiator}, {"SessionType", "Discovery"}}));
  ASSERT_TRUE(texts.Receive());
  // For three times the idle limit: one sends a NOP every 100 ms, the other a request.
  bool nops_closed = false;
  for (std::uint32_t i = 0; i < 15; ++i) {
    Bhs nop;
    nop.Reset(op::kNopOut, flag::kFinal);
    nop.set_immediate(true);
    // Reserved ITT and TTT make a NOP-Out that asks for no answer, so Closed(50) can only see the
    // close.
    nop.set_itt(kReservedTag);
    nop.set_ttt(kReservedTag);
    if (!nops_closed) {
      send(nops.fd(), nop.bytes.data(), kBhsLength, MSG_NOSIGNAL);
      nops_closed = nops.Closed(50);
    }
    Bhs text;
    text.Reset(op::kText, flag::kFinal);
    text.set_immediate(true);
    text.set_itt(100 + i);
    text.set_ttt(kReservedTag);
    // The session that asks sends a discovery request with a new ITT every round.
    texts.Send(text, Text({{"SendTargets", "All"}}));
    const auto r = texts.Receive();
    ASSERT_TRUE(r) << "the session that asks is still served after " << i * 100 << " ms";
    EXPECT_EQ(r->bhs.opcode(), op::kTextResponse);
    // With Closed(50) and this sleep, each round takes about 100 ms, so 15 rounds last about 1.5
    // s.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(nops_closed || nops.Closed(100)) << "NOPs kept a discovery session past its limit";
}

TEST_F(TransportTest, ARefusedInitiatorsDiscoverySessionEndsAfterItsAnswer) {
  Client c(port_);
  // An initiator that is not allowed still gets a discovery session; what it may see is checked
  // below.
  c.Send(LoginRequest(1),
         Text({{"InitiatorName", "iqn.2026-01.test:stranger"}, {"SessionType", "Discovery"}}));
  const auto login = c.Receive();
  ASSERT_TRUE(login);
  ASSERT_EQ(login->bhs.status_class(), login_status::kSuccess);
  Bhs text;
  text.Reset(op::kText, flag::kFinal);
  text.set_immediate(true);
  text.set_itt(7);
  text.set_ttt(kReservedTag);
  c.Send(text, Text({{"SendTargets", "All"}}));
  const auto r = c.Receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bhs.opcode(), op::kTextResponse);
  EXPECT_TRUE(r->data.empty()) << "no target is named";
  EXPECT_TRUE(c.Closed(5000)) << "the session holds no slot for long after its answer";
}

}  // namespace
}  // namespace vandelor::iscsi

namespace vandelor::iscsi {
namespace {

// 256 peers that each send half a header and wait hold every slot there is; the allowed
// initiator still logs in at once, and a second flood does not end its session.
TEST_F(TransportTest, AFloodOfHalfLoginsCannotKeepTheAllowedInitiatorOut) {
  const Bhs half = LoginRequest(9);
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 256; ++i) {
    flood.push_back(std::make_unique<Client>(port_));
    // 24 of the header's 48 bytes, so each connection sits in the middle of a PDU.
    send(flood.back()->fd(), half.bytes.data(), 24, MSG_NOSIGNAL);
  }
  // Gives the server time to take in the flood before the allowed login is timed.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto start = std::chrono::steady_clock::now();
  Client allowed(port_);
  const auto r = Login(allowed, {});
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << "no answer to the allowed initiator's login";
  EXPECT_EQ(r->bhs.status_class(), login_status::kSuccess);
  std::printf("the allowed initiator's login took %.1f ms with 256 half logins open\n",
              std::chrono::duration<double, std::milli>(waited).count());
  for (int i = 0; i < 256; ++i) {
    flood.push_back(std::make_unique<Client>(port_));
    send(flood.back()->fd(), half.bytes.data(), 24, MSG_NOSIGNAL);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  allowed.Send(Command(77, flag::kFinal, 0, kTestUnitReady));
  const auto tur = allowed.Receive();
  ASSERT_TRUE(tur) << "the logged-in session was ended by the flood";
  EXPECT_EQ(tur->bhs.itt(), 77u);
}

// A small write memory: 40 MiB, of which 20 for reservations (five sessions with room for one
// 4 MiB command each) and 20 shared, at most 5 borrowed by one session.
class WriteMemoryTransportTest : public TransportTest {
 protected:
  void SetUp() override {
    settings_.write_memory = 40 * kMiB;
    TransportTest::SetUp();
  }

  // A session that sends WRITE(10)s and answers no R2T until told.
  struct Session {
    std::unique_ptr<Client> client;
    // Its own CmdSN counter, because several sessions interleave while the fixture keeps only one.
    std::uint32_t cmd_sn = cmd_sn_start;
  };
  std::optional<Session> Open(std::uint8_t isid_last) {
    Session s{std::make_unique<Client>(port_)};
    // These keys make every write's data come only through R2Ts of up to 1 MiB, eight at a time.
    const auto r = Login(*s.client,
                         {{"ImmediateData", "No"},
                          {"InitialR2T", "Yes"},
                          {"MaxBurstLength", "1048576"},
                          {"MaxOutstandingR2T", "8"}},
                         isid_last);
    if (!r || r->bhs.status_class() != login_status::kSuccess) return std::nullopt;
    return s;
  }
  void Write(Session& s, std::uint32_t itt, std::uint32_t lba, std::uint16_t blocks) {
    // 2048 blocks make 1 MiB.
    Bhs b = Command(itt, flag::kFinal | flag::kWrite, blocks * 512u, Cdb10(kWrite10, lba, blocks));
    b.set_cmd_sn(s.cmd_sn++);
    s.client->Send(b);
  }
  // The R2Ts that come before the target goes quiet.
  static std::vector<Pdu> R2ts(Client& c) {
    std::vector<Pdu> r2ts;
    // Stops at the first 400 ms of silence; a PDU that is not an R2T fails the test but is still
    // collected.
    while (auto pdu = c.Receive(400)) {
      EXPECT_EQ(pdu->bhs.opcode(), op::kR2t);
      r2ts.push_back(*pdu);
    }
    return r2ts;
  }
};

TEST_F(WriteMemoryTransportTest, PinnedWritesAreBoundedAndOthersStillComplete) {
  // Four sessions send a full window of 1 MiB writes and withhold their data: each is asked
  // for its oldest write (the reservation) and five more (what it may borrow), no more.
  std::vector<Session> pinners;
  std::size_t asked = 0;
  for (std::uint8_t i = 1; i <= 4; ++i) {
    auto s = Open(i);
    ASSERT_TRUE(s) << i;
    // CommandWindow::kSize writes of 1 MiB each, all to LBA 0, and none is ever given its data.
    for (std::uint32_t n = 0; n < CommandWindow::kSize; ++n) Write(*s, 1000 + n, 0, 2048);
    const auto r2ts = R2ts(*s->client);
    EXPECT_EQ(r2ts.size(), 6u) << "session " << int{i};
    for (const auto& r : r2ts) asked += r.bhs.desired_data_transfer_length();
    pinners.push_back(std::move(*s));
  }
  // Four sessions asked for 6 MiB each: 24 MiB in all, of which 4 MiB come from reservations and
  // 20 MiB are borrowed.
  EXPECT_EQ(asked, 24 * kMiB);
  EXPECT_EQ(server_->write_memory().borrowed(), 20 * kMiB) << "the shared part is all taken";

  // A fifth session still writes: its oldest write is its reservation's. Its second waits for
  // memory, and is asked for once a pinner's session ends.
  auto good = Open(5);
  ASSERT_TRUE(good);
  Client sixth(port_);
  const auto refused = Login(sixth, {}, 6);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->bhs.status_class(), login_status::kTargetError);
  EXPECT_EQ(refused->bhs.status_detail(), login_status::kOutOfResources)
      << "no reservation left for a sixth session";

  Write(*good, 1, 0, 1024);
  Write(*good, 2, 1024, 1024);
  auto first = R2ts(*good->client);
  ASSERT_EQ(first.size(), 1u) << "only the oldest write is asked for";
  EXPECT_EQ(first[0].bhs.itt(), 1u);
  // Destroying the first pinner's client closes its connection, which frees the memory it
  // borrowed.
  pinners.erase(pinners.begin());
  const auto second = good->client->Receive(3000);
  ASSERT_TRUE(second) << "the memory a pinner held never came back";
  ASSERT_EQ(second->bhs.opcode(), op::kR2t);
  EXPECT_EQ(second->bhs.itt(), 2u);
  first.push_back(*second);
  for (const auto& r2t : first) {
    // Fill byte 0x41 for ITT 1 and 0x42 for ITT 2; each write's 512 KiB (1024 blocks) sits at LBA
    // 0 and LBA 1024 respectively.
    const auto value = static_cast<std::uint8_t>(0x40 + r2t.bhs.itt());
    good->client->Send(DataOut(r2t.bhs.itt(), r2t.bhs.ttt(), 0, 0, true),
                       std::vector<std::uint8_t>(r2t.bhs.desired_data_transfer_length(), value));
  }
  for (int n = 0; n < 2; ++n) {
    const auto status = good->client->Receive();
    ASSERT_TRUE(status);
    ASSERT_EQ(status->bhs.opcode(), op::kScsiResponse);
    EXPECT_EQ(status->bhs.status(), kGood);
  }
  EXPECT_EQ(lun_.Bytes(0, 512 * 1024), std::vector<std::uint8_t>(512 * 1024, 0x41));
  EXPECT_EQ(lun_.Bytes(512 * 1024, 512 * 1024), std::vector<std::uint8_t>(512 * 1024, 0x42));
  // The pinners left are still asked for nothing more than they were.
  for (auto& p : pinners) EXPECT_TRUE(R2ts(*p.client).empty());
}

}  // namespace
}  // namespace vandelor::iscsi

namespace vandelor::iscsi {
namespace {

TEST_F(TransportTest, RepeatedSendTargetsIsAnsweredOnceWithinTheInitiatorsLimit) {
  Client c(port_);
  c.Send(LoginRequest(1), Text({{"InitiatorName", kInitiator},
                                {"SessionType", "Discovery"},
                                {"MaxRecvDataSegmentLength", "8192"}}));
  ASSERT_TRUE(c.Receive());
  // 2000 SendTargets=All in one request, against the 8192-byte receive limit declared at login.
  std::vector<KeyValue> many(2000, KeyValue{"SendTargets", "All"});
  Bhs text;
  text.Reset(op::kText, flag::kFinal);
  text.set_immediate(true);
  text.set_itt(8);
  text.set_ttt(kReservedTag);
  c.Send(text, Text(many));
  const auto r = c.Receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bhs.opcode(), op::kTextResponse);
  EXPECT_LE(r->data.size(), 8192u);
  const std::string answer(r->data.begin(), r->data.end());
  // find equal to rfind means the name occurs at most once; the next check rules out zero.
  EXPECT_EQ(answer.find("TargetName="), answer.rfind("TargetName=")) << "named once";
  EXPECT_NE(answer.find(std::string("TargetName=") + kTarget), std::string::npos);
}

}  // namespace
}  // namespace vandelor::iscsi

namespace vandelor::iscsi {
namespace {

// Sends `text` in parts of at most `part_size` bytes with the C bit, as the RFC lets an
// initiator, copying each empty answer's tag into the next part; the responses to all but
// the last part come back.
std::vector<Pdu> SendInParts(Client& c, Bhs header, const std::string& text,
                             std::size_t part_size) {
  std::vector<Pdu> acks;
  const bool login = header.opcode() == op::kLogin;
  const std::uint8_t last_flags = header.flags();
  // Parts start at 0, part_size, 2 × part_size and so on. For example, 20000 bytes in parts of
  // 8000 go out as 8000, 8000 and 4000 bytes, and two responses come back. Empty text sends
  // nothing at all.
  for (std::size_t at = 0; at < text.size(); at += part_size) {
    const bool last = at + part_size >= text.size();
    if (!last) {
      // Not the last: C, and neither F nor T.
      header.set_flags(
          static_cast<std::uint8_t>((login ? (last_flags & 0x0C) : 0) | flag::kContinue));
    } else {
      header.set_flags(last_flags);
    }
    const std::string part = text.substr(at, part_size);
    c.Send(header, {part.begin(), part.end()});
    // The last part's response is left for the caller to read.
    if (last) break;
    auto ack = c.Receive();
    if (!ack) return acks;
    // Only text requests echo the target's TTT back.
    if (!login) header.set_ttt(ack->bhs.ttt());
    acks.push_back(std::move(*ack));
  }
  return acks;
}

TEST_F(TransportTest, ALongTextAnswerComesInPartsWithinTheInitiatorsLimit) {
  Client c(port_);
  c.Send(LoginRequest(1), Text({{"InitiatorName", kInitiator},
                                {"SessionType", "Discovery"},
                                {"MaxRecvDataSegmentLength", "8192"}}));
  const auto login = c.Receive();
  ASSERT_TRUE(login);
  ASSERT_EQ(login->bhs.status_class(), login_status::kSuccess);
  std::uint32_t stat_sn = login->bhs.stat_sn();
  // Many SendTargets=All, answered once, and many keys the target does not know, each
  // answered NotUnderstood: an answer of about 70 KB.
  std::vector<KeyValue> keys(500, KeyValue{"SendTargets", "All"});
  for (int i = 0; i < 3000; ++i) keys.push_back({"Vendor.Key" + std::to_string(i), "1"});
  const auto request = Text(keys);
  Bhs text;
  text.Reset(op::kText, flag::kFinal);
  text.set_immediate(true);
  text.set_itt(0x51);
  text.set_ttt(kReservedTag);
  const auto acks = SendInParts(c, text, {request.begin(), request.end()}, 8000);
  // One response per part except the last: 16001 bytes make three parts and (16001 - 1) / 8000 = 2
  // acknowledgements.
  ASSERT_EQ(acks.size(), (request.size() - 1) / 8000);
  std::uint32_t tag = kReservedTag;
  for (const auto& ack : acks) {
    EXPECT_EQ(ack.bhs.opcode(), op::kTextResponse);
    EXPECT_EQ(ack.bhs.itt(), 0x51u);
    EXPECT_TRUE(ack.data.empty()) << "each part of the request is answered empty";
    EXPECT_FALSE(ack.bhs.final());
    EXPECT_FALSE(ack.bhs.continue_text());
    EXPECT_NE(ack.bhs.ttt(), kReservedTag);
    if (tag != kReservedTag) {
      EXPECT_EQ(ack.bhs.ttt(), tag) << "one tag for the whole sequence";
    }
    tag = ack.bhs.ttt();
    // Every response advances StatSN by one, the acknowledgements included.
    EXPECT_EQ(ack.bhs.stat_sn(), ++stat_sn);
  }
  // The answer, part by part, each asked for with an empty request that carries the tag.
  std::string joined;
  int parts = 0;
  for (;;) {
    const auto r = c.Receive();
    ASSERT_TRUE(r) << "part " << parts;
    ++parts;
    ASSERT_EQ(r->bhs.opcode(), op::kTextResponse);
    EXPECT_EQ(r->bhs.itt(), 0x51u);
    EXPECT_EQ(r->bhs.stat_sn(), ++stat_sn);
    EXPECT_LE(r->data.size(), 8192u) << "part " << parts;
    joined.append(r->data.begin(), r->data.end());
    if (r->bhs.final()) {
      EXPECT_FALSE(r->bhs.continue_text());
      EXPECT_EQ(r->bhs.ttt(), kReservedTag);
      break;
    }
    EXPECT_TRUE(r->bhs.continue_text()) << "part " << parts;
    EXPECT_EQ(r->data.size(), 8192u) << "part " << parts;
    ASSERT_NE(r->bhs.ttt(), kReservedTag);
    ASSERT_LT(parts, 100);
    // An empty request with F and the target's TTT asks for the next part.
    Bhs more;
    more.Reset(op::kText, flag::kFinal);
    more.set_immediate(true);
    more.set_itt(0x51);
    more.set_ttt(r->bhs.ttt());
    c.Send(more);
  }
  EXPECT_GT(parts, 8);
  const auto answer =
      ParseTextData({reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size()});
  ASSERT_TRUE(answer) << "the parts join into text";
  std::map<std::string, std::string> answered;
  int target_names = 0;
  for (const auto& kv : *answer) {
    answered[kv.key] = kv.value;
    if (kv.key == "TargetName") ++target_names;
  }
  EXPECT_EQ(target_names, 1);
  EXPECT_EQ(answered["TargetName"], kTarget);
  EXPECT_EQ(answered["TargetAddress"], "127.0.0.1:" + std::to_string(port_) + ",1");
  // 3000 NotUnderstood answers plus TargetName and TargetAddress; the 500 repeated SendTargets
  // yield one answer.
  EXPECT_EQ(answered.size(), 3000u + 2u);
  EXPECT_EQ(answered["Vendor.Key0"], "NotUnderstood");
  EXPECT_EQ(answered["Vendor.Key2999"], "NotUnderstood");
}

TEST_F(TransportTest, ALongLoginAnswerComesInPartsAndTheSessionBeginsWithTheLast) {
  Client c(port_);
  std::vector<KeyValue> keys = {
      {"InitiatorName", kInitiator}, {"SessionType", "Normal"}, {"TargetName", kTarget}};
  for (int i = 0; i < 3000; ++i) keys.push_back({"Vendor.Key" + std::to_string(i), "1"});
  const auto request = Text(keys);
  // Parts of 8192 bytes; only the last part carries the header's T bit and stages unchanged.
  const auto acks = SendInParts(c, LoginRequest(1), {request.begin(), request.end()}, 8192);
  ASSERT_EQ(acks.size(), (request.size() - 1) / 8192);
  for (const auto& ack : acks) {
    EXPECT_EQ(ack.bhs.opcode(), op::kLoginResponse);
    EXPECT_EQ(ack.bhs.status_class(), login_status::kSuccess);
    EXPECT_TRUE(ack.data.empty());
    EXPECT_FALSE(ack.bhs.transit());
    EXPECT_FALSE(ack.bhs.continue_text());
  }
  std::string joined;
  for (int part = 0;; ++part) {
    const auto r = c.Receive();
    ASSERT_TRUE(r) << "part " << part;
    ASSERT_EQ(r->bhs.opcode(), op::kLoginResponse);
    ASSERT_EQ(r->bhs.status_class(), login_status::kSuccess);
    EXPECT_LE(r->data.size(), 8192u) << "the default limit holds during login";
    joined.append(r->data.begin(), r->data.end());
    if (!r->bhs.continue_text()) {
      EXPECT_TRUE(r->bhs.transit());
      EXPECT_EQ(r->bhs.nsg(), LoginStage::kFullFeature);
      EXPECT_NE(r->bhs.tsih(), 0) << "the session's handle comes in the final response";
      stat_sn_ = r->bhs.stat_sn() + 1;
      break;
    }
    EXPECT_FALSE(r->bhs.transit()) << "no T bit beside the C bit";
    EXPECT_EQ(r->bhs.tsih(), 0) << "part " << part;
    EXPECT_TRUE(lun_.events().empty()) << "no session before the last part";
    ASSERT_LT(part, 100);
    // Each further part is asked for with an empty login request that still sets T to full
    // feature.
    Bhs more = LoginRequest(1);
    c.Send(more);
  }
  const auto answer =
      ParseTextData({reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size()});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->size(), 3000u + 2u);  // with TargetPortalGroupTag and our limit
  // The session serves commands.
  cmd_sn_ = cmd_sn_start;
  c.Send(Command(9, flag::kFinal, 0, kTestUnitReady));
  const auto tur = c.Receive();
  ASSERT_TRUE(tur);
  EXPECT_EQ(tur->bhs.opcode(), op::kScsiResponse);
  EXPECT_EQ(tur->bhs.status(), kGood);
  EXPECT_EQ(lun_.events(), std::vector<std::string>{"in"});
}

}  // namespace
}  // namespace vandelor::iscsi

namespace vandelor::iscsi {
namespace {

// Limits short enough to wait for: a PDU must be whole 300 ms after its first byte, and a peer
// must take some of what is sent within 300 ms. The login deadline stays at its default, so the
// PDU limit is what a half-sent login meets. The write memory holds five sessions'
// reservations, so sessions that are not freed keep a sixth out.
class TransportDeadlineTest : public TransportTest {
 protected:
  void SetUp() override {
    timeouts_.pdu = std::chrono::milliseconds(300);
    timeouts_.send = std::chrono::milliseconds(300);
    settings_.write_memory = 40 * kMiB;
    TransportTest::SetUp();
  }

  // Waits up to `seconds` for the device to have seen `n` sessions leave.
  bool LoggedOut(std::size_t n, int seconds = 10) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      const auto events = lun_.events();
      if (static_cast<std::size_t>(std::count(events.begin(), events.end(), "out")) >= n) {
        return true;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // A session that reserves the least write memory: no unsolicited data.
  std::optional<Pdu> LoginSmall(Client& c, std::uint8_t isid_last) {
    return Login(c, {{"ImmediateData", "No"}, {"InitialR2T", "Yes"}}, isid_last);
  }

  // Sends only the first `bytes` bytes of the header, leaving the PDU unfinished.
  static void SendPart(Client& c, const Bhs& b, std::size_t bytes) {
    ASSERT_EQ(send(c.fd(), b.bytes.data(), bytes, MSG_NOSIGNAL), static_cast<ssize_t>(bytes));
  }
};

TEST_F(TransportDeadlineTest, APduLeftHalfwayEndsTheConnectionInEveryPhase) {
  const std::string discovery_keys = "InitiatorName=" + std::string(kInitiator) +
                                     std::string(1, '\0') + "SessionType=Discovery" +
                                     std::string(1, '\0');
  struct Case {
    const char* phase;
    // Brings the connection to its phase and sends part of a PDU.
    std::function<void(Client&)> begin;
    const char* who;  // how the console line names the connection
  };
  // Each row brings a connection to one phase and then stops in the middle of a PDU. The console
  // line must name the connection as `who` and include the peer's address.
  const Case cases[] = {
      {"login: half a header", [&](Client& c) { SendPart(c, LoginRequest(1), 24); }, "127.0.0.1:"},
      {"login: a header and half its data",
       [&](Client& c) {
         Bhs b = LoginRequest(1);
         b.set_data_segment_length(static_cast<std::uint32_t>(discovery_keys.size()));
         std::vector<std::uint8_t> wire(b.bytes.begin(), b.bytes.end());
         // The header announces all the keys, but only 10 bytes of them follow.
         wire.insert(wire.end(), discovery_keys.begin(), discovery_keys.begin() + 10);
         ASSERT_EQ(send(c.fd(), wire.data(), wire.size(), MSG_NOSIGNAL),
                   static_cast<ssize_t>(wire.size()));
       },
       "127.0.0.1:"},
      {"full feature: half a header, after idling past the limit",
       [&](Client& c) {
         ASSERT_TRUE(Login(c, {}));
         // Waiting for a PDU to begin is not the PDU's time: only its first byte starts it.
         std::this_thread::sleep_for(std::chrono::milliseconds(700));
         c.Send(Command(1, flag::kFinal, 0, kTestUnitReady));
         const auto tur = c.Receive();
         ASSERT_TRUE(tur) << "an idle session was ended";
         ASSERT_EQ(tur->bhs.itt(), 1u);
         SendPart(c, Command(2, flag::kFinal, 0, kTestUnitReady), 24);
       },
       "session "},
      {"full feature: a write's header and part of its immediate data",
       [&](Client& c) {
         ASSERT_TRUE(Login(c, {}));
         Bhs b = Command(3, flag::kFinal | flag::kWrite, 4096, Cdb10(kWrite10, 0, 8));
         b.set_data_segment_length(4096);
         std::vector<std::uint8_t> wire(b.bytes.begin(), b.bytes.end());
         // 4096 bytes announced, 1000 sent.
         wire.resize(wire.size() + 1000, 0x5A);
         ASSERT_EQ(send(c.fd(), wire.data(), wire.size(), MSG_NOSIGNAL),
                   static_cast<ssize_t>(wire.size()));
       },
       "session "},
      {"discovery: half a Text request",
       [&](Client& c) {
         c.Send(LoginRequest(1),
                Text({{"InitiatorName", kInitiator}, {"SessionType", "Discovery"}}));
         const auto r = c.Receive();
         ASSERT_TRUE(r);
         ASSERT_EQ(r->bhs.status_class(), login_status::kSuccess);
         Bhs text;
         text.Reset(op::kText, flag::kFinal);
         text.set_itt(5);
         text.set_ttt(kReservedTag);
         text.set_cmd_sn(cmd_sn_start);
         SendPart(c, text, 24);
       },
       "discovery session of "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.phase);
    Client c(port_);
    ASSERT_TRUE(c.connected());
    ::testing::internal::CaptureStdout();
    k.begin(c);
    const bool closed = c.Closed(5000);
    const std::string shown = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(closed) << "the connection outlived its PDU's limit";
    const auto line =
        shown.find("sent part of a PDU and nothing more for 0.3 s; connection closed");
    ASSERT_NE(line, std::string::npos) << shown;
    const std::size_t start = shown.rfind('\n', line) + 1;  // 0 for the first line
    const std::string line_text = shown.substr(start, shown.find('\n', line) - start);
    EXPECT_NE(line_text.find(k.who), std::string::npos) << line_text;
    EXPECT_NE(line_text.find("127.0.0.1:"), std::string::npos) << "names the peer: " << line_text;
  }
}

// Sessions that each hold a write reservation and stop halfway through a PDU keep the allowed
// initiator's next session out only until their PDUs' limit.
TEST_F(TransportDeadlineTest, HalfPdusHoldingEverySessionAreEndedAndTheirRoomGiven) {
  std::vector<std::unique_ptr<Client>> holders;
  // Five sessions with no unsolicited data take all five reservations.
  for (std::uint8_t i = 1; i <= 5; ++i) {
    holders.push_back(std::make_unique<Client>(port_));
    const auto r = LoginSmall(*holders.back(), i);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->bhs.status_class(), login_status::kSuccess) << int{i};
  }
  {
    Client sixth(port_);
    const auto refused = LoginSmall(sixth, 6);
    ASSERT_TRUE(refused);
    ASSERT_EQ(refused->bhs.status_detail(), login_status::kOutOfResources)
        << "five sessions hold the whole reservable write memory";
  }
  // Half a header from each holder starts its PDU clock.
  for (auto& h : holders) SendPart(*h, Command(7, flag::kFinal, 0, kTestUnitReady), 24);
  for (std::size_t i = 0; i < holders.size(); ++i) {
    EXPECT_TRUE(holders[i]->Closed(5000)) << "holder " << i << " still open";
  }
  // All five must have logged out before the reservations can be checked as empty.
  ASSERT_TRUE(LoggedOut(5));
  EXPECT_EQ(server_->write_memory().reserved(), 0u);
  Client allowed(port_);
  const auto r = LoginSmall(allowed, 6);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bhs.status_class(), login_status::kSuccess);
  allowed.Send(Command(8, flag::kFinal, 0, kTestUnitReady));
  const auto tur = allowed.Receive();
  ASSERT_TRUE(tur);
  EXPECT_EQ(tur->bhs.itt(), 8u);
}

TEST_F(TransportDeadlineTest, APeerThatStopsReadingIsEndedAfterTheSendLimit) {
  Client c(port_);
  ASSERT_TRUE(Login(c, {{"MaxRecvDataSegmentLength", "262144"}, {"ImmediateData", "No"}}));
  ::testing::internal::CaptureStdout();
  // A window of 1 MiB reads: more than the sockets on both sides hold.
  std::vector<Bhs> reads;
  // 32 reads of 1 MiB, 32 MiB in all, sent in one go.
  for (std::uint32_t i = 0; i < CommandWindow::kSize; ++i) {
    reads.push_back(
        Command(100 + i, flag::kFinal | flag::kRead, 1u << 20, Cdb10(kRead10, 0, 2048)));
  }
  c.SendTogether(reads);
  // Nothing is read from here on.
  const bool ended = LoggedOut(1);
  const std::string shown = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ended) << "the session outlived the send limit";
  EXPECT_NE(shown.find("session 1 of " + std::string(kInitiator) + " (127.0.0.1:"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("took none of the target's data for 0.3 s; connection closed"),
            std::string::npos)
      << shown;
  EXPECT_EQ(server_->write_memory().reserved(), 0u);
  // Five more sessions fit: the stalled one holds nothing.
  std::vector<std::unique_ptr<Client>> after;
  // Five new sessions log in, as many as the write memory reserves for.
  for (std::uint8_t i = 2; i <= 6; ++i) {
    after.push_back(std::make_unique<Client>(port_));
    const auto r = LoginSmall(*after.back(), i);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bhs.status_class(), login_status::kSuccess) << int{i};
  }
}

// The send limit counts from the last byte the peer took: a peer that reads slowly but steadily,
// with pauses shorter than the limit, gets everything.
TEST_F(TransportDeadlineTest, APeerReadingSlowlyIsNotEnded) {
  Client c(port_);
  // A small, fixed receive buffer: the target has to wait on this reader.
  const int small = 64 << 10;
  ASSERT_EQ(setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_TRUE(Login(c, {{"MaxRecvDataSegmentLength", "65536"}}));
  constexpr std::uint32_t kReads = 6;
  std::vector<Bhs> reads;
  for (std::uint32_t i = 0; i < kReads; ++i) {
    reads.push_back(
        Command(200 + i, flag::kFinal | flag::kRead, 1u << 20, Cdb10(kRead10, 0, 2048)));
  }
  c.SendTogether(reads);
  std::uint32_t done = 0;
  std::size_t since_pause = 0;
  // A read counts as done on its SCSI Response, or on a Data-In with S set.
  while (done < kReads) {
    const auto pdu = c.Receive();
    ASSERT_TRUE(pdu) << "the target ended a reader that never paused for the limit; " << done
                     << " reads done";
    if (pdu->bhs.opcode() == op::kScsiResponse ||
        (pdu->bhs.opcode() == op::kDataIn && pdu->bhs.has_flag(flag::kStatus))) {
      ++done;
    }
    since_pause += kBhsLength + pdu->data.size();
    // A 40 ms pause after each 64 KiB, well within the 300 ms send limit.
    if (since_pause >= (64u << 10)) {
      since_pause = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
  }
  EXPECT_EQ(lun_.events(), std::vector<std::string>{"in"});
}

// The line that tells why a connection ended says what happened: a peer that vanished is not
// said to have closed its connection.
TEST(ConnectionEndTest, EachEndingIsToldTruly) {
  using Ending = PduStream::Ending;
  // Error numbers map to endings: ETIMEDOUT to no TCP answer, ECONNRESET and EPIPE to a reset, and
  // EHOSTUNREACH to a failure.
  EXPECT_EQ(PduStream::EndingOf(ETIMEDOUT), Ending::kNoTcpAnswer);
  EXPECT_EQ(PduStream::EndingOf(ECONNRESET), Ending::kPeerReset);
  EXPECT_EQ(PduStream::EndingOf(EPIPE), Ending::kPeerReset);
  EXPECT_EQ(PduStream::EndingOf(EHOSTUNREACH), Ending::kFailed);
  const Timeouts timeouts;
  struct Case {
    Ending ending;
    bool logged_in;
    bool discovery;
    const char* line;  // nullptr: no line
  };
  // Rows with nullptr expect no line: a connection that never logged in gets none when it closes
  // or resets, and kNone gets none either. The 30 s and 60 s in the lines come from default
  // Timeouts, and only the kFailed row shows the error, as its system message.
  const Case cases[] = {
      {Ending::kNoTcpAnswer, true, false,
       "session 3 of iqn.x (10.0.0.9:40000) did not answer TCP keepalive or retransmissions; "
       "connection closed"},
      {Ending::kNoTcpAnswer, false, false,
       "10.0.0.9:40000 (iqn.x) did not answer TCP keepalive or retransmissions; connection "
       "closed"},
      {Ending::kPeerClosed, true, false,
       "session 3 of iqn.x (10.0.0.9:40000) closed by the initiator"},
      {Ending::kPeerClosed, true, true,
       "discovery session of iqn.x (10.0.0.9:40000) closed by the initiator"},
      {Ending::kPeerReset, true, false,
       "session 3 of iqn.x (10.0.0.9:40000) reset by the initiator"},
      {Ending::kPeerClosed, false, false, nullptr},
      {Ending::kPeerReset, false, false, nullptr},
      {Ending::kNone, true, false, nullptr},
      {Ending::kReadDeadline, false, false,
       "login from 10.0.0.9:40000 (iqn.x) not finished in time; connection closed"},
      {Ending::kReadDeadline, true, true,
       "discovery session of iqn.x (10.0.0.9:40000) idle too long; closed"},
      {Ending::kPduStalled, true, false,
       "session 3 of iqn.x (10.0.0.9:40000) sent part of a PDU and nothing more for 30 s; "
       "connection closed"},
      {Ending::kSendStalled, true, false,
       "session 3 of iqn.x (10.0.0.9:40000) took none of the target's data for 60 s; connection "
       "closed"},
      {Ending::kFailed, true, false,
       "error: the connection with session 3 of iqn.x (10.0.0.9:40000) failed (No route to "
       "host); closed"},
  };
  for (const Case& k : cases) {
    ConnectionEnd end;
    end.ending = k.ending;
    // The same in every row; only kFailed prints it.
    end.error = EHOSTUNREACH;
    end.logged_in = k.logged_in;
    end.discovery = k.discovery;
    end.peer = "10.0.0.9:40000";
    end.initiator = "iqn.x";
    end.session = 3;
    end.timeouts = &timeouts;
    const auto line = DescribeEnd(end);
    if (k.line == nullptr) {
      EXPECT_FALSE(line) << line->text;
    } else {
      ASSERT_TRUE(line) << k.line;
      EXPECT_EQ(line->text, k.line);
    }
  }
}

}  // namespace
}  // namespace vandelor::iscsi
