// SANITIZE: what each service action leaves on the image, the commands refused while it runs
// and after it fails, and the parameter checks that must refuse before anything changes.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "iscsi/scsi/disk_device.h"
#include "tests/bounded_wait.h"
#include "tests/iscsi/scsi_disk_fixture.h"

namespace vandelor::iscsi::scsi::testing {
namespace {

using namespace std::chrono_literals;
using vandelor::testing::GetWithin;
using vandelor::testing::WaitUntil;

constexpr std::uint64_t kBlocks = 16384;  // 8 MiB: eight chunks per overwrite pass
constexpr std::uint64_t kMedium = kBlocks * 512;
constexpr std::uint64_t kImageBytes = kMedium + 4096;  // a tail the disk does not serve

// A real image whose writes and deallocations wait for the test's leave, so a sanitize can be
// held at a known point, and can be told to fail.
class GatedImage final : public BlockImage {
 public:
  explicit GatedImage(const std::string& path) : real_(OpenBlockImage(path)) {}

  std::uint64_t SizeBytes() const override { return real_->SizeBytes(); }
  const std::string& Identity() const override { return real_->Identity(); }
  std::uint32_t AllocationUnit() const override { return real_->AllocationUnit(); }
  int ReadAt(std::span<std::uint8_t> b, std::uint64_t o) override { return real_->ReadAt(b, o); }
  int WriteAt(std::span<const std::uint8_t> b, std::uint64_t o) override {
    if (const int error = Pass()) return error;
    return real_->WriteAt(b, o);
  }
  int Sync() override {
    ++syncs;
    return real_->Sync();
  }
  int Deallocate(std::uint64_t o, std::uint64_t l) override {
    if (const int error = Pass()) return error;
    return real_->Deallocate(o, l);
  }
  bool Extent(std::uint64_t o, std::uint64_t l, bool& a, std::uint64_t& e) override {
    return real_->Extent(o, l, a, e);
  }
  void Prefetch(std::uint64_t, std::uint64_t) override {}

  // Lets n more writes through (all of them when gated is false).
  void Allow(int n) {
    const std::lock_guard lock(mutex_);
    permits_ += n;
    changed_.notify_all();
  }
  void Open() {
    const std::lock_guard lock(mutex_);
    gated_ = false;
    changed_.notify_all();
  }
  void Gate() {
    const std::lock_guard lock(mutex_);
    gated_ = true;
  }
  std::atomic<int> write_error{0};
  std::atomic<int> syncs{0};

 private:
  int Pass() {
    std::unique_lock lock(mutex_);
    // A test that never lets the write through fails, and the sanitize with it, rather than
    // holding the disk's stop (and so the fixture's end) for good.
    if (!changed_.wait_for(lock, 30s, [&] { return !gated_ || permits_ > 0; })) {
      ADD_FAILURE() << "a sanitize's write waited 30 s for the test to let it through";
      return EIO;
    }
    if (gated_) --permits_;
    return write_error.load();
  }

  std::unique_ptr<BlockImage> real_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool gated_ = false;
  int permits_ = 0;
};

std::vector<std::uint8_t> SanitizeCdb(std::uint8_t action, std::uint16_t length = 0,
                                      std::uint8_t flags = 0) {
  std::vector<std::uint8_t> c(10, 0);
  c[0] = op::kSanitize;
  c[1] = static_cast<std::uint8_t>(flags | action);
  Put16(&c[7], length);
  return c;
}
constexpr std::uint8_t kImmed = 0x80;
constexpr std::uint8_t kAuse = 0x20;

std::vector<std::uint8_t> OverwriteList(std::vector<std::uint8_t> pattern, std::uint8_t passes,
                                        bool invert = false) {
  std::vector<std::uint8_t> list(4, 0);
  list[0] = static_cast<std::uint8_t>((invert ? 0x80 : 0) | passes);
  Put16(&list[2], static_cast<std::uint32_t>(pattern.size()));
  list.insert(list.end(), pattern.begin(), pattern.end());
  return list;
}

const std::vector<std::uint8_t> kTur = {op::kTestUnitReady, 0, 0, 0, 0, 0};

class Sanitize : public ::testing::Test {
 protected:
  Sanitize() : image_(kImageBytes) {
    image_.Fill(0, kImageBytes, 0x5A);
    auto gated = std::make_unique<GatedImage>(image_.path());
    gate_ = gated.get();
    disk_ = std::make_unique<DiskHarness>(MakeDisk({0, image_.path(), kBlocks}, std::move(gated)));
  }
  ~Sanitize() override { gate_->Open(); }

  ScsiResponse Run(const std::vector<std::uint8_t>& cdb, std::span<const std::uint8_t> data = {},
                   NexusId nexus = 1) {
    return disk_->Run(cdb, data, DiskHarness::kUnset, nexus);
  }
  ScsiResponse Overwrite(const std::vector<std::uint8_t>& list, std::uint8_t flags = 0) {
    return Run(SanitizeCdb(op::kSaOverwrite, static_cast<std::uint16_t>(list.size()), flags), list);
  }
  // Polls as an initiator would until the unit is ready again.
  ScsiResponse WaitReady() {
    ScsiResponse r;
    for (int i = 0; i < 2000; ++i) {
      r = Run(kTur);
      if (!(r.status == ScsiStatus::kCheckCondition && SenseCode(r) == asc::kSanitizeInProgress)) {
        return r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the sanitize did not end";
    return r;
  }
  static std::uint16_t ProgressOf(const ScsiResponse& r) {
    EXPECT_EQ(r.sense[15] & 0x80, 0x80) << "SKSV";
    return static_cast<std::uint16_t>(r.sense[16] << 8 | r.sense[17]);
  }

  TempImage image_;
  GatedImage* gate_ = nullptr;
  std::unique_ptr<DiskHarness> disk_;
};

TEST_F(Sanitize, RefusedRequestsChangeNothing) {
  const auto list = OverwriteList({0xAA}, 1);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> cdb;
    std::vector<std::uint8_t> data;
    std::uint16_t code;
    std::uint16_t byte;  // the field pointer
  };
  auto with = [&](std::uint8_t byte0, std::uint16_t pattern_length) {
    auto l = OverwriteList(std::vector<std::uint8_t>(512, 0xAA), 1);
    l[0] = byte0;
    Put16(&l[2], pattern_length);
    return l;
  };
  const Case cases[] = {
      {"OVERWRITE without a pattern", SanitizeCdb(op::kSaOverwrite, 4), list,
       asc::kInvalidFieldInCdb, 7},
      {"OVERWRITE longer than a block and its header", SanitizeCdb(op::kSaOverwrite, 517),
       std::vector<std::uint8_t>(517, 1), asc::kInvalidFieldInCdb, 7},
      {"BLOCK ERASE with a parameter list", SanitizeCdb(op::kSaBlockErase, 8),
       std::vector<std::uint8_t>(8, 0), asc::kInvalidFieldInCdb, 7},
      {"EXIT FAILURE MODE with a parameter list", SanitizeCdb(op::kSaExitFailureMode, 8),
       std::vector<std::uint8_t>(8, 0), asc::kInvalidFieldInCdb, 7},
      {"CRYPTOGRAPHIC ERASE",
       SanitizeCdb(op::kSaCryptographicErase),
       {},
       asc::kInvalidFieldInCdb,
       1},
      {"reserved bit 6 of byte 1",
       SanitizeCdb(op::kSaBlockErase, 0, 0x40),
       {},
       asc::kInvalidFieldInCdb,
       1},
      {"OVERWRITE COUNT 0", SanitizeCdb(op::kSaOverwrite, 516), with(0x00, 512),
       asc::kInvalidFieldInParameterList, 0},
      {"a vendor TEST code", SanitizeCdb(op::kSaOverwrite, 516), with(0x21, 512),
       asc::kInvalidFieldInParameterList, 0},
      {"a pattern of no bytes", SanitizeCdb(op::kSaOverwrite, 516), with(0x01, 0),
       asc::kInvalidFieldInParameterList, 2},
      {"a pattern longer than a block", SanitizeCdb(op::kSaOverwrite, 516), with(0x01, 513),
       asc::kInvalidFieldInParameterList, 2},
      {"a pattern longer than the list", SanitizeCdb(op::kSaOverwrite, 8), with(0x01, 5),
       asc::kParameterListLengthError, 0},
  };
  for (const Case& c : cases) {
    const auto r = Run(c.cdb, c.data);
    EXPECT_EQ(r.status, ScsiStatus::kCheckCondition) << c.name;
    EXPECT_EQ(SenseKey(r), sense_key::kIllegalRequest) << c.name;
    EXPECT_EQ(SenseCode(r), c.code) << c.name;
    if (c.code != asc::kParameterListLengthError) {
      EXPECT_EQ(Get16(std::span(r.sense), 16), c.byte) << c.name;
    }
    EXPECT_EQ(Run(kTur).status, ScsiStatus::kGood) << c.name << ": no sanitize started";
  }
  EXPECT_EQ(image_.ReadBack(0, 4096), std::vector<std::uint8_t>(4096, 0x5A));
}

// The pattern starts again at each block; with INVERT and an even count the passes alternate
// and the last writes the pattern as given. The tail past the served capacity is not touched.
TEST_F(Sanitize, OverwriteRepeatsThePatternFromEachBlockStartInEveryPass) {
  const std::vector<std::uint8_t> pattern = {0x01, 0x02, 0x03};
  ASSERT_EQ(Overwrite(OverwriteList(pattern, 4, true)).status, ScsiStatus::kGood);
  std::vector<std::uint8_t> block(512);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = pattern[i % 3];
  for (const std::uint64_t lba : {std::uint64_t{0}, std::uint64_t{1}, kBlocks - 1}) {
    EXPECT_EQ(image_.ReadBack(lba * 512, 512), block) << "LBA " << lba;
  }
  EXPECT_EQ(image_.ReadBack(kMedium, 4096), std::vector<std::uint8_t>(4096, 0x5A));
  EXPECT_GE(gate_->syncs.load(), 4) << "each pass reaches the medium";
  EXPECT_EQ(Run(Cdb10(op::kRead10, 7, 1), {}).status, ScsiStatus::kGood);
  EXPECT_EQ(disk_->data_in, block);
}

TEST_F(Sanitize, BlockEraseReleasesTheServedBlocksWhichReadAsZeros) {
  ASSERT_EQ(Run(SanitizeCdb(op::kSaBlockErase)).status, ScsiStatus::kGood);
  EXPECT_EQ(image_.ReadBack(0, 4096), std::vector<std::uint8_t>(4096, 0));
  EXPECT_EQ(image_.ReadBack(kMedium - 4096, 4096), std::vector<std::uint8_t>(4096, 0));
  EXPECT_EQ(image_.ReadBack(kMedium, 4096), std::vector<std::uint8_t>(4096, 0x5A));
  EXPECT_LE(image_.AllocatedBytes(), 64u * 1024) << "the served blocks are holes now";
}

// With IMMED the command answers at once; until the work is done only the commands that
// describe the device run, on every nexus, and the others hear how far it got.
TEST_F(Sanitize, WhileItRunsMediaCommandsAreNotReadyWithTheProgress) {
  gate_->Gate();
  ASSERT_EQ(Overwrite(OverwriteList({0xC3}, 1), kImmed).status, ScsiStatus::kGood);
  gate_->Allow(2);
  std::uint16_t before = 0;
  for (int i = 0; i < 400 && before == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto r = Run(kTur, {}, 2);
    ASSERT_EQ(SenseKey(r), sense_key::kNotReady);
    ASSERT_EQ(SenseCode(r), asc::kSanitizeInProgress);
    before = ProgressOf(r);
  }
  EXPECT_GT(before, 0) << "no progress shown within 400 tries 5 ms apart";
  EXPECT_LT(before, 0x8000) << "2 of 8 chunks";

  const std::vector<std::uint8_t> refused[] = {Cdb10(op::kRead10, 0, 1),
                                               Cdb10(op::kWrite10, 0, 1),
                                               SanitizeCdb(op::kSaBlockErase),
                                               {op::kStartStopUnit, 0, 0, 0, 0x01, 0},
                                               SanitizeCdb(op::kSaExitFailureMode)};
  for (const auto& cdb : refused) {
    const std::vector<std::uint8_t> block(cdb[0] == op::kWrite10 ? 512 : 0, 1);
    const auto r = Run(cdb, block);
    EXPECT_EQ(SenseKey(r), sense_key::kNotReady) << std::hex << int{cdb[0]};
    EXPECT_EQ(SenseCode(r), asc::kSanitizeInProgress) << std::hex << int{cdb[0]};
  }
  const std::vector<std::uint8_t> allowed[] = {{op::kInquiry, 0, 0, 0, 96, 0},
                                               {op::kReportLuns, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
                                               {op::kReadCapacity10, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                               Cdb6(op::kModeSense6, 0x3F << 8, 255)};
  for (const auto& cdb : allowed) {
    EXPECT_EQ(Run(cdb).status, ScsiStatus::kGood) << std::hex << int{cdb[0]};
  }
  // REQUEST SENSE answers GOOD and carries the same sense as its data.
  ASSERT_EQ(Run({op::kRequestSense, 0, 0, 0, 252, 0}).status, ScsiStatus::kGood);
  ASSERT_GE(disk_->data_in.size(), 18u);
  EXPECT_EQ(disk_->data_in[2] & 0x0F, sense_key::kNotReady);
  EXPECT_EQ(disk_->data_in[12] << 8 | disk_->data_in[13], asc::kSanitizeInProgress);
  EXPECT_EQ(disk_->data_in[15] & 0x80, 0x80);

  gate_->Open();
  EXPECT_EQ(WaitReady().status, ScsiStatus::kGood);
  EXPECT_EQ(image_.ReadBack(kMedium - 512, 512), std::vector<std::uint8_t>(512, 0xC3));
  ASSERT_EQ(Run({op::kRequestSense, 0, 0, 0, 252, 0}).status, ScsiStatus::kGood);
  EXPECT_EQ(disk_->data_in[2] & 0x0F, sense_key::kNoSense);
}

// A failed sanitize leaves every media command failing until a sanitize succeeds; only with
// AUSE may EXIT FAILURE MODE end it instead.
TEST_F(Sanitize, AFailureHoldsTheMediumUntilASanitizeSucceedsOrAuseLetsItExit) {
  gate_->write_error = EIO;
  const auto failed = Run(SanitizeCdb(op::kSaBlockErase));
  EXPECT_EQ(SenseKey(failed), sense_key::kMediumError) << "IMMED 0 hears the failure";
  EXPECT_EQ(SenseCode(failed), asc::kSanitizeCommandFailed);
  for (const auto& cdb : {kTur, Cdb10(op::kRead10, 0, 1)}) {
    const auto r = Run(cdb);
    EXPECT_EQ(SenseKey(r), sense_key::kMediumError);
    EXPECT_EQ(SenseCode(r), asc::kSanitizeCommandFailed);
  }
  EXPECT_EQ(Run({op::kInquiry, 0, 0, 0, 96, 0}).status, ScsiStatus::kGood);
  // Restricted: neither EXIT FAILURE MODE nor AUSE is accepted now.
  for (const auto& cdb :
       {SanitizeCdb(op::kSaExitFailureMode), SanitizeCdb(op::kSaBlockErase, 0, kAuse)}) {
    const auto r = Run(cdb);
    EXPECT_EQ(SenseKey(r), sense_key::kIllegalRequest);
    EXPECT_EQ(SenseCode(r), asc::kInvalidFieldInCdb);
  }
  gate_->write_error = 0;
  ASSERT_EQ(Run(SanitizeCdb(op::kSaBlockErase)).status, ScsiStatus::kGood);
  EXPECT_EQ(Run(kTur).status, ScsiStatus::kGood);

  gate_->write_error = EIO;
  EXPECT_EQ(SenseKey(Run(SanitizeCdb(op::kSaBlockErase, 0, kAuse))), sense_key::kMediumError);
  EXPECT_EQ(SenseKey(Run(kTur)), sense_key::kMediumError);
  EXPECT_EQ(Run(SanitizeCdb(op::kSaExitFailureMode)).status, ScsiStatus::kGood);
  EXPECT_EQ(Run(kTur).status, ScsiStatus::kGood);
  EXPECT_EQ(Run(SanitizeCdb(op::kSaExitFailureMode)).status, ScsiStatus::kGood)
      << "with no failure it has nothing to do";
}

// The target's stop does not wait for a sanitize: it ends it, answers a command still waiting
// for it, and says how far it got.
TEST_F(Sanitize, StoppingTheTargetEndsASanitizeAndAnswersItsCommand) {
  gate_->Gate();
  auto waiting = std::async(std::launch::async, [&] {
    return Run(SanitizeCdb(op::kSaOverwrite, 5), OverwriteList({0x11}, 3));
  });
  gate_->Allow(1);
  ASSERT_TRUE(WaitUntil([&] { return Run(kTur).status != ScsiStatus::kGood; }, 10s))
      << "the sanitize did not start within 10 s";
  auto stopped = std::async(std::launch::async, [&] { return disk_->lun().StopBackgroundWork(); });
  gate_->Open();
  const std::string told = GetWithin(stopped, 20s, "the target's stop");
  EXPECT_NE(told.find("only partly sanitized"), std::string::npos) << told;
  const auto r = GetWithin(waiting, 20s, "the sanitize command");
  EXPECT_EQ(r.status, ScsiStatus::kCheckCondition);
  EXPECT_EQ(SenseKey(r), sense_key::kMediumError) << "the sanitize did not complete";
  EXPECT_EQ(SenseCode(r), asc::kSanitizeCommandFailed);
  EXPECT_EQ(disk_->lun().StopBackgroundWork(), "") << "nothing left to stop";
}

// A dropped connection's thread must not stay in a wait that lasts the whole sanitize: the
// session would never leave the table and every new login would be refused until it ended.
TEST_F(Sanitize, AWaitingCommandWhoseConnectionIsDroppedReturnsAndTheSanitizeGoesOn) {
  gate_->Gate();
  const auto list = OverwriteList({0x3C}, 1);
  const auto cdb = SanitizeCdb(op::kSaOverwrite, static_cast<std::uint16_t>(list.size()));
  std::atomic<bool> dropped{false};
  auto waiting = std::async(std::launch::async, [&] {
    ScsiRequest q;
    q.nexus = 1;
    q.cdb = cdb;
    q.expected_length = static_cast<std::uint32_t>(list.size());
    q.write = true;
    q.data_out = list;
    q.abandoned = &dropped;
    std::vector<std::uint8_t> data_in;
    return disk_->lun().ExecuteAndWait(q, data_in);
  });
  ASSERT_TRUE(WaitUntil([&] { return Run(kTur).status != ScsiStatus::kGood; }, 10s))
      << "the sanitize did not start within 10 s";
  dropped = true;
  const bool returned = waiting.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the waiting command did not give up";
  EXPECT_EQ(SenseCode(Run(kTur)), asc::kSanitizeInProgress) << "the sanitize goes on";
  gate_->Open();
  EXPECT_EQ(WaitReady().status, ScsiStatus::kGood);
  EXPECT_EQ(image_.ReadBack(kMedium - 512, 512), std::vector<std::uint8_t>(512, 0x3C));
}

}  // namespace
}  // namespace vandelor::iscsi::scsi::testing

namespace vandelor::iscsi::scsi::testing {
namespace {

bool Exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// A sanitize cut short (by the target's stop here, by a crash or a kill the same way) leaves
// its mark beside the image; the disk opened next starts out failed, as SBC has a sanitize
// that did not complete, until a sanitize succeeds.
TEST(SanitizeMark, ADiskOpenedAfterAnUnfinishedSanitizeStartsOutFailed) {
  TempImage image(kImageBytes);
  TempStateFolder state;
  const DiskOptions options{0, image.path(), kBlocks, state.get()};
  const std::string mark = state->PathOf(SanitizeMarkName(image.path()));
  {
    auto gated = std::make_unique<GatedImage>(image.path());
    GatedImage* gate = gated.get();
    gate->Gate();
    DiskHarness disk(MakeDisk(options, std::move(gated)));
    const auto list = OverwriteList({0x77}, 2);
    ASSERT_EQ(disk.Run(SanitizeCdb(op::kSaOverwrite, 5, kImmed), list).status, ScsiStatus::kGood);
    EXPECT_TRUE(Exists(mark)) << "in place before the first block changes";
    auto stopped = std::async(std::launch::async, [&] { return disk.lun().StopBackgroundWork(); });
    gate->Open();
    EXPECT_FALSE(GetWithin(stopped, 20s, "the target's stop").empty());
  }
  ASSERT_TRUE(Exists(mark));

  DiskHarness disk(MakeDisk(options, OpenBlockImage(image.path())));
  const auto r = disk.Run(Cdb10(op::kRead10, 0, 1));
  EXPECT_EQ(SenseKey(r), sense_key::kMediumError);
  EXPECT_EQ(SenseCode(r), asc::kSanitizeCommandFailed);
  EXPECT_EQ(SenseKey(disk.Run(SanitizeCdb(op::kSaExitFailureMode))), sense_key::kIllegalRequest)
      << "started without AUSE, only a new sanitize ends it";
  ASSERT_EQ(disk.Run(SanitizeCdb(op::kSaBlockErase)).status, ScsiStatus::kGood);
  EXPECT_FALSE(Exists(mark));
  EXPECT_EQ(disk.Run(kTur).status, ScsiStatus::kGood);
}

// A mark that is there but cannot be used may say the image is half sanitized: the disk is not
// served as sound, and the error names the file. A temporary left by a crash is cleared.
TEST(SanitizeMark, AMarkThatCannotBeReadRefusesTheStartAndAStaleTemporaryIsCleared) {
  TempImage image(kImageBytes);
  TempStateFolder state;
  const DiskOptions options{0, image.path(), kBlocks, state.get()};
  const std::string mark = state->PathOf(SanitizeMarkName(image.path()));
  ASSERT_EQ(::symlink(mark.c_str(), mark.c_str()), 0);
  try {
    MakeDisk(options, OpenBlockImage(image.path()));
    ADD_FAILURE() << "the disk started";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("sanitize mark " + mark), std::string::npos) << e.what();
  }
  ::unlink(mark.c_str());

  const std::string temp = state->PathOf("." + SanitizeMarkName(image.path()) + ".tmp-1");
  { std::ofstream(temp) << "sanitize started\n"; }
  DiskHarness disk(MakeDisk(options, OpenBlockImage(image.path())));
  EXPECT_EQ(disk.Run(kTur).status, ScsiStatus::kGood);
  EXPECT_FALSE(Exists(temp));
}

}  // namespace
}  // namespace vandelor::iscsi::scsi::testing
