// Many commands in flight on one session, against a device that holds them and ends them
// later from threads of its own, in whatever order the test chooses: what a real disk does
// only by chance. Driven PDU by PDU over a real socket on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "iscsi/pdu/codec.h"
#include "iscsi/server.h"
#include "iscsi/session/command_window.h"
#include "iscsi/session/write_memory.h"
#include "tests/bounded_wait.h"
#include "tests/iscsi/server_thread.h"
#include "tests/iscsi/transport_client.h"

namespace vandelor::iscsi {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kRead10 = 0x28;
constexpr std::uint8_t kWrite10 = 0x2A;
constexpr auto kGood = static_cast<std::uint8_t>(ScsiStatus::kGood);

// Holds every command it is given until the test ends it, then ends it from a thread of its
// own. A read answers 512 bytes of its LBA's low byte, so each answer shows whose it is.
class HeldLun : public Lun {
 public:
  void Execute(ScsiTask& task) override {
    const std::lock_guard lock(mutex_);
    held_.push_back(&task);
    ++started_;
    changed_.notify_all();
  }
  void Reset(NexusId) override {
    const std::lock_guard lock(mutex_);
    ++resets_;
    if (!held_.empty()) ++resets_while_held_;
  }
  void NexusLoggedIn(NexusId, std::string_view) override {}
  void NexusLoggedOut(NexusId) override {}

  // The LBAs of the commands held now, in the order they came; once `count` are, or after
  // a while.
  std::vector<std::uint32_t> WaitHeld(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 5s, [&] { return held_.size() >= count; });
    std::vector<std::uint32_t> lbas;
    for (const ScsiTask* task : held_) lbas.push_back(GetBe32(&task->request.cdb[2]));
    return lbas;
  }
  std::size_t started() {
    const std::lock_guard lock(mutex_);
    return started_;
  }
  // Ends the held command of `lba` from another thread; false when none is held.
  bool Release(std::uint32_t lba) {
    ScsiTask* task = nullptr;
    {
      const std::lock_guard lock(mutex_);
      const auto it = std::find_if(held_.begin(), held_.end(), [&](const ScsiTask* t) {
        return GetBe32(&t->request.cdb[2]) == lba;
      });
      if (it == held_.end()) return false;
      task = *it;
      held_.erase(it);
    }
    std::thread([this, task] {
      if (task->request.abandoned != nullptr && task->request.abandoned->load()) ++abandoned_;
      Answer(*task);
      task->Complete();
    }).join();
    return true;
  }
  int abandoned() const { return abandoned_.load(); }
  int resets() {
    const std::lock_guard lock(mutex_);
    return resets_;
  }
  int resets_while_held() {
    const std::lock_guard lock(mutex_);
    return resets_while_held_;
  }

 private:
  static void Answer(ScsiTask& task) {
    const ScsiRequest& q = task.request;
    task.data_in.clear();
    if (q.cdb[0] == kRead10) {
      task.data_in.assign(512, static_cast<std::uint8_t>(GetBe32(&q.cdb[2])));
      task.response.wanted_length = 512;
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ScsiTask*> held_;
  std::size_t started_ = 0;
  int resets_ = 0;
  int resets_while_held_ = 0;
  std::atomic<int> abandoned_{0};
};

class CommandPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreeLoopbackPort();
    auto served = ServeOneLun(kTarget, {"127.0.0.1", port_}, kInitiator,
                              std::shared_ptr<Lun>(&lun_, [](Lun*) {}));
    registry_.Set(served);
    server_ = std::make_unique<Server>(registry_, kDefaultWriteMemory, console_);
    server_->Listen(*served);
    server_thread_.Start(*server_);
    client_ = std::make_unique<Client>(port_);
    ASSERT_TRUE(client_->connected());
    ASSERT_TRUE(Login());
  }

  void TearDown() override {
    // Whatever a failed test left held ends, or the server would wait for it forever.
    for (std::uint32_t lba = 0; lba < 64; ++lba) lun_.Release(lba);
    client_.reset();
    server_thread_.Stop();
  }

  bool Login() {
    Bhs b;
    b.Reset(op::kLogin, 0);
    b.set_immediate(true);
    b.set_login_stages(true, LoginStage::kOperational, LoginStage::kFullFeature);
    b.set_isid({0x80, 0x12, 0x34, 0x56, 0x00, 0x01});
    b.set_itt(0x1000);
    b.set_cmd_sn(cmd_sn_);
    client_->Send(b, Text({{"InitiatorName", kInitiator},
                           {"SessionType", "Normal"},
                           {"TargetName", kTarget},
                           {"ImmediateData", "Yes"}}));
    const auto r = client_->Receive();
    if (!r || r->bhs.status_class() != login_status::kSuccess) return false;
    stat_sn_ = r->bhs.stat_sn() + 1;
    max_cmd_sn_ = r->bhs.max_cmd_sn();
    return true;
  }

  // READ(10) of one block at `lba`, tagged with the LBA, with the task attribute given.
  Bhs Read(std::uint32_t lba, TaskAttribute attribute = TaskAttribute::kSimple) {
    Bhs b;
    b.Reset(op::kScsiCommand, flag::kFinal | flag::kRead | static_cast<std::uint8_t>(attribute));
    b.set_itt(lba);
    b.set_expected_data_transfer_length(512);
    b.set_cmd_sn(cmd_sn_++);
    b.set_exp_stat_sn(stat_sn_);
    std::vector<std::uint8_t> cdb(10, 0);
    cdb[0] = kRead10;
    PutBe32(&cdb[2], lba);
    PutBe16(&cdb[7], 1);
    b.set_cdb(cdb);
    return b;
  }

  // A NOP-Out that asks for an answer, immediate: it passes every command held.
  Bhs Ping(std::uint32_t itt) {
    Bhs b;
    b.Reset(op::kNopOut, flag::kFinal);
    b.set_immediate(true);
    b.set_itt(itt);
    b.set_ttt(kReservedTag);
    b.set_cmd_sn(cmd_sn_);
    return b;
  }

  static constexpr char kInitiator[] = "iqn.2026-01.test:initiator";
  static constexpr char kTarget[] = "iqn.2026-01.test:target";
  std::uint16_t port_ = 0;
  HeldLun lun_;
  TargetRegistry registry_;
  Console console_{0};
  std::unique_ptr<Server> server_;
  ServerThread server_thread_;
  std::unique_ptr<Client> client_;
  std::uint32_t cmd_sn_ = 100;
  std::uint32_t stat_sn_ = 0;
  std::uint32_t max_cmd_sn_ = 0;
};

TEST_F(CommandPathTest, AnswersGoOutAsTasksEndAndTheWindowOpensOnlyAsStatusesGo) {
  constexpr std::uint32_t kWindow = CommandWindow::kSize;
  ASSERT_EQ(max_cmd_sn_, cmd_sn_ + kWindow - 1);
  std::vector<Bhs> reads;
  for (std::uint32_t lba = 0; lba < kWindow; ++lba) reads.push_back(Read(lba));
  client_->SendTogether(reads);
  ASSERT_EQ(lun_.WaitHeld(kWindow).size(), kWindow) << "every command of the window at once";
  // One past MaxCmdSN is ignored: every slot is taken by a command without its status.
  client_->Send(Read(kWindow));
  client_->Send(Ping(0x77));
  auto pong = client_->Receive();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->bhs.opcode(), op::kNopIn);
  EXPECT_EQ(pong->bhs.max_cmd_sn(), max_cmd_sn_) << "no slot opened";
  EXPECT_EQ(lun_.started(), kWindow);
  stat_sn_ = pong->bhs.stat_sn() + 1;

  // Ended last first, from other threads: answers in the order they ended, StatSN in the
  // order they were sent, and one more slot with each.
  const std::vector<std::uint32_t> order = {31, 7, 30, 0, 15, 8};
  for (std::size_t i = 0; i < order.size(); ++i) {
    ASSERT_TRUE(lun_.Release(order[i]));
    const auto d = client_->Receive();
    ASSERT_TRUE(d);
    ASSERT_EQ(d->bhs.opcode(), op::kDataIn);
    EXPECT_EQ(d->bhs.itt(), order[i]);
    EXPECT_EQ(d->data, std::vector<std::uint8_t>(512, static_cast<std::uint8_t>(order[i])));
    EXPECT_TRUE(d->bhs.has_flag(flag::kStatus));
    EXPECT_EQ(d->bhs.status(), kGood);
    EXPECT_EQ(d->bhs.stat_sn(), stat_sn_ + i) << "StatSN";
    EXPECT_EQ(d->bhs.max_cmd_sn(), max_cmd_sn_ + i + 1) << "MaxCmdSN";
  }
  // The command ignored before comes again and now has its slot.
  cmd_sn_ = max_cmd_sn_ + 1;
  client_->Send(Read(kWindow));
  EXPECT_EQ(lun_.WaitHeld(kWindow - order.size() + 1).size(), kWindow - order.size() + 1);
}

TEST_F(CommandPathTest, AnOrderedTaskWaitsForEarlierOnesAndHoldsLaterOnes) {
  client_->Send(Read(1));
  client_->Send(Read(2, TaskAttribute::kOrdered));
  client_->Send(Read(3));
  // HEAD OF QUEUE starts at once, ahead of everything waiting.
  client_->Send(Read(4, TaskAttribute::kHeadOfQueue));
  EXPECT_EQ(lun_.WaitHeld(2), (std::vector<std::uint32_t>{1, 4}));
  ASSERT_TRUE(lun_.Release(4));
  ASSERT_TRUE(client_->Receive());
  ASSERT_TRUE(lun_.Release(1));
  ASSERT_TRUE(client_->Receive());
  EXPECT_EQ(lun_.WaitHeld(1), (std::vector<std::uint32_t>{2})) << "the ordered task alone";
  ASSERT_TRUE(lun_.Release(2));
  ASSERT_TRUE(client_->Receive());
  EXPECT_EQ(lun_.WaitHeld(1), (std::vector<std::uint32_t>{3}));
}

TEST_F(CommandPathTest, AbortTaskOfATaskInFlightAnswersOnlyOnceTheDeviceIsDone) {
  client_->Send(Read(5));
  client_->Send(Read(6));
  ASSERT_EQ(lun_.WaitHeld(2).size(), 2u);
  Bhs tmf;
  tmf.Reset(op::kTaskManagement, flag::kFinal | tmf::kAbortTask);
  tmf.set_immediate(true);
  tmf.set_itt(0x90);
  tmf.set_referenced_task_tag(5);
  tmf.set_cmd_sn(cmd_sn_);
  client_->Send(tmf);
  EXPECT_FALSE(client_->Receive(300)) << "answered while the task is still with the device";
  // Another task ending meanwhile is answered as usual.
  ASSERT_TRUE(lun_.Release(6));
  auto r = client_->Receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bhs.itt(), 6u);
  ASSERT_TRUE(lun_.Release(5));
  r = client_->Receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bhs.opcode(), op::kTaskManagementResponse);
  EXPECT_EQ(r->bhs.response(), tmf::kFunctionComplete);
  // Nothing for the aborted task, before or after: the next answer is the ping's.
  client_->Send(Ping(0x78));
  r = client_->Receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bhs.opcode(), op::kNopIn);
}

TEST_F(CommandPathTest, TaskSetFunctionsDropWaitingTasksAndWaitForThoseInFlight) {
  struct Case {
    std::uint8_t function;
    bool resets;  // the device hears a reset, after its tasks ended
  };
  const Case cases[] = {{tmf::kAbortTaskSet, false},
                        {tmf::kClearTaskSet, false},
                        {tmf::kLogicalUnitReset, true},
                        {tmf::kTargetWarmReset, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.function));
    const std::size_t started = lun_.started();
    const int resets = lun_.resets();
    client_->Send(Read(1));
    client_->Send(Read(2, TaskAttribute::kOrdered));  // waits for the first
    ASSERT_EQ(lun_.WaitHeld(1).size(), 1u);
    Bhs tmf;
    tmf.Reset(op::kTaskManagement, flag::kFinal | k.function);
    tmf.set_immediate(true);
    tmf.set_itt(0x91);
    tmf.set_cmd_sn(cmd_sn_);
    client_->Send(tmf);
    EXPECT_FALSE(client_->Receive(300)) << "answered while a task is still with the device";
    ASSERT_TRUE(lun_.Release(1));
    const auto r = client_->Receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bhs.opcode(), op::kTaskManagementResponse);
    EXPECT_EQ(r->bhs.response(), tmf::kFunctionComplete);
    EXPECT_EQ(lun_.resets(), resets + (k.resets ? 1 : 0));
    client_->Send(Ping(0x79));
    const auto pong = client_->Receive();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->bhs.opcode(), op::kNopIn) << "nothing for either task";
    EXPECT_EQ(lun_.started(), started + 1) << "the waiting task never reached the device";
  }
  EXPECT_EQ(lun_.resets_while_held(), 0);
}

TEST_F(CommandPathTest, ImmediateCommandsInFlightHaveAFewSlotsOfTheirOwn) {
  // Outside the window nothing else bounds them: a ninth held at once is turned away.
  const auto immediate = [this](std::uint32_t lba) {
    Bhs b = Read(lba);
    b.set_immediate(true);
    b.set_cmd_sn(--cmd_sn_);  // an immediate command takes no CmdSN of its own
    return b;
  };
  for (std::uint32_t lba = 0; lba < 8; ++lba) client_->Send(immediate(lba));
  ASSERT_EQ(lun_.WaitHeld(8).size(), 8u);
  client_->Send(immediate(8));
  auto r = client_->Receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bhs.opcode(), op::kReject);
  EXPECT_EQ(r->bhs.reject_reason(), reject::kImmediateCommandReject);
  ASSERT_TRUE(lun_.Release(3));
  r = client_->Receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bhs.itt(), 3u);
  client_->Send(immediate(8));
  EXPECT_EQ(lun_.WaitHeld(8).back(), 8u) << "its slot is free again once the answer went";
}

TEST_F(CommandPathTest, APeerGoneWithTasksInFlightLeavesThemToEndFirst) {
  std::vector<Bhs> reads;
  for (std::uint32_t lba = 0; lba < 4; ++lba) reads.push_back(Read(lba));
  client_->SendTogether(reads);
  // A write too, whose buffer the device reads until it is done.
  Bhs write;
  write.Reset(op::kScsiCommand, flag::kFinal | flag::kWrite);
  write.set_itt(4);
  write.set_expected_data_transfer_length(512);
  write.set_cmd_sn(cmd_sn_++);
  std::vector<std::uint8_t> cdb(10, 0);
  cdb[0] = kWrite10;
  PutBe32(&cdb[2], 4);
  PutBe16(&cdb[7], 1);
  write.set_cdb(cdb);
  client_->Send(write, std::vector<std::uint8_t>(512, 0xEE));
  ASSERT_EQ(lun_.WaitHeld(5).size(), 5u);
  client_.reset();
  std::this_thread::sleep_for(100ms);
  for (std::uint32_t lba = 0; lba < 5; ++lba) EXPECT_TRUE(lun_.Release(lba));
  EXPECT_EQ(lun_.abandoned(), 5) << "nobody waits for their answers";
  // The target goes on: a new session logs in and is served.
  client_ = std::make_unique<Client>(port_);
  cmd_sn_ = 100;
  ASSERT_TRUE(Login());
  client_->Send(Read(9));
  ASSERT_EQ(lun_.WaitHeld(1), (std::vector<std::uint32_t>{9}));
  ASSERT_TRUE(lun_.Release(9));
  const auto d = client_->Receive();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bhs.itt(), 9u);
}

}  // namespace
}  // namespace vandelor::iscsi
