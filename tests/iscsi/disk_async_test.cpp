// The disk's data path with I/O that ends later, on a thread of the image's: a command's task
// completes only from its I/O's end, and what a command held for its I/O (the write gate, the
// medium against a sanitize) stays held until then.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "iscsi/metrics.h"
#include "iscsi/scsi/disk_internal.h"
#include "iscsi/scsi/lun_map.h"
#include "tests/bounded_wait.h"
#include "tests/iscsi/scsi_disk_fixture.h"

namespace vandelor::iscsi::scsi {
namespace {

using namespace std::chrono_literals;
using testing::TempImage;
using vandelor::testing::GetWithin;
using vandelor::testing::WaitUntil;

constexpr std::uint64_t kBlocks = 64;

// A real image whose asynchronous operations wait, in the order they came, until the test
// releases them; each released one runs then, on a thread of its own, and reports from there.
// The waiting calls pass straight through.
class HeldImage final : public BlockImage {
 public:
  enum class Kind { kRead, kWrite, kSync };
  struct Held {
    Kind kind;
    std::span<std::uint8_t> read;
    std::span<const std::uint8_t> write;
    std::uint64_t offset;
    bool durable;
    io::IoCallback* done;
  };

  explicit HeldImage(const std::string& path) : real_(OpenBlockImage(path)) {}
  ~HeldImage() override {
    for (std::thread& t : threads_) t.join();
  }

  std::uint64_t SizeBytes() const override { return real_->SizeBytes(); }
  const std::string& Identity() const override { return real_->Identity(); }
  std::uint32_t AllocationUnit() const override { return real_->AllocationUnit(); }
  int ReadAt(std::span<std::uint8_t> b, std::uint64_t o) override {
    ++waiting_reads;
    return real_->ReadAt(b, o);
  }
  int WriteAt(std::span<const std::uint8_t> b, std::uint64_t o) override {
    return real_->WriteAt(b, o);
  }
  int Sync() override { return real_->Sync(); }
  int Deallocate(std::uint64_t o, std::uint64_t l) override {
    ++deallocations;
    return real_->Deallocate(o, l);
  }
  bool Extent(std::uint64_t o, std::uint64_t l, bool& a, std::uint64_t& e) override {
    return real_->Extent(o, l, a, e);
  }
  void Prefetch(std::uint64_t, std::uint64_t) override {}

  void ReadAsync(std::span<std::uint8_t> buffer, std::uint64_t offset,
                 io::IoCallback& done) override {
    Hold({Kind::kRead, buffer, {}, offset, false, &done});
  }
  void WriteAsync(std::span<const std::uint8_t> buffer, std::uint64_t offset, bool durable,
                  io::IoCallback& done) override {
    Hold({Kind::kWrite, {}, buffer, offset, durable, &done});
  }
  void SyncAsync(io::IoCallback& done) override { Hold({Kind::kSync, {}, {}, 0, false, &done}); }

  std::size_t HeldCount() {
    const std::lock_guard lock(mutex_);
    return held_.size();
  }
  // The oldest operation held, once there is one.
  Held WaitForHeld() {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, 10s, [this] { return !held_.empty(); })) {
      vandelor::testing::FailAndEnd("no I/O reached the image within 10 s");
    }
    return held_.front();
  }
  // Runs the oldest operation held, or fails it with `error` untried.
  void Release(int error = 0) {
    const Held op = WaitForHeld();
    const std::lock_guard lock(mutex_);
    held_.pop_front();
    threads_.emplace_back([this, op, error] {
      // Its completion may end the disk and this image with it: not before Release is done
      // with the list of threads.
      { const std::lock_guard released(mutex_); }
      int result = error;
      if (result == 0 && op.kind == Kind::kRead) result = real_->ReadAt(op.read, op.offset);
      if (result == 0 && op.kind == Kind::kWrite) result = real_->WriteAt(op.write, op.offset);
      if (result == 0 && (op.kind == Kind::kSync || op.durable)) result = real_->Sync();
      op.done->IoDone(result);
    });
  }

  std::atomic<int> waiting_reads{0};
  std::atomic<int> deallocations{0};

 private:
  void Hold(const Held& op) {
    const std::lock_guard lock(mutex_);
    held_.push_back(op);
    arrived_.notify_all();
  }

  std::unique_ptr<BlockImage> real_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Held> held_;
  std::vector<std::thread> threads_;  // the test's own thread only
};

// One command handed to a unit without waiting, as a transport with many in flight does.
class Pending final : public TaskCompletion {
 public:
  Pending(std::vector<std::uint8_t> cdb, std::vector<std::uint8_t> data_out = {})
      : cdb_(std::move(cdb)), data_out_(std::move(data_out)) {
    task_.request.cdb = cdb_;
    task_.request.data_out = data_out_;
    task_.request.write = !data_out_.empty();
    task_.request.read = data_out_.empty();
    task_.request.expected_length =
        data_out_.empty() ? 1u << 20 : static_cast<std::uint32_t>(data_out_.size());
  }
  ScsiRequest& request() { return task_.request; }
  void Start(Lun& lun) {
    task_.PushCompletion(this);
    lun.Execute(task_);
  }
  bool Done() {
    const std::lock_guard lock(mutex_);
    return done_;
  }
  // The task once it completed.
  const ScsiTask& Wait() {
    std::unique_lock lock(mutex_);
    if (!ended_.wait_for(lock, 10s, [this] { return done_; })) {
      vandelor::testing::FailAndEnd("a command did not complete within 10 s");
    }
    return task_;
  }

 private:
  void TaskDone(ScsiTask&) override {
    const std::lock_guard lock(mutex_);
    done_ = true;
    ended_.notify_all();
  }

  std::vector<std::uint8_t> cdb_;
  std::vector<std::uint8_t> data_out_;
  ScsiTask task_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
};

std::vector<std::uint8_t> Block(std::uint8_t value, std::size_t blocks = 1) {
  return std::vector<std::uint8_t>(blocks * 512, value);
}

class DiskAsync : public ::testing::Test {
 protected:
  DiskAsync() {
    image_.Fill(0, kBlocks * 512, 0x5A);
    auto held = std::make_unique<HeldImage>(image_.path());
    image_io_ = held.get();
    disk_ = MakeDisk({0, image_.path(), kBlocks}, std::move(held));
  }

  TempImage image_{kBlocks * 512};
  HeldImage* image_io_ = nullptr;
  std::unique_ptr<Lun> disk_;
};

// Each asynchronous row starts the I/O it stands for, and its task completes only after it.
TEST_F(DiskAsync, DataCommandsCompleteOnlyWhenTheirIoEnds) {
  using Kind = HeldImage::Kind;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> cdb;
    std::size_t out_blocks;
    Kind kind;
    bool durable;
  };
  const Case cases[] = {
      {"READ(6)", testing::Cdb6(op::kRead6, 2, 1), 0, Kind::kRead, false},
      {"READ(16)", testing::Cdb16(op::kRead16, 2, 2), 0, Kind::kRead, false},
      {"WRITE(6)", testing::Cdb6(op::kWrite6, 4, 1), 1, Kind::kWrite, false},
      {"WRITE(10)", testing::Cdb10(op::kWrite10, 4, 1), 1, Kind::kWrite, false},
      {"WRITE(12) FUA", testing::Cdb12(op::kWrite12, 4, 2, 0x08), 2, Kind::kWrite, true},
      {"WRITE AND VERIFY(16)", testing::Cdb16(op::kWriteVerify16, 4, 1), 1, Kind::kWrite, true},
      {"SYNCHRONIZE CACHE(10)", testing::Cdb10(op::kSyncCache10, 0, 0), 0, Kind::kSync, false},
      {"SYNCHRONIZE CACHE(16)", testing::Cdb16(op::kSyncCache16, 0, 8), 0, Kind::kSync, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pending command(c.cdb, Block(0xC3, c.out_blocks));
    command.Start(*disk_);
    const HeldImage::Held held = image_io_->WaitForHeld();
    EXPECT_EQ(held.kind, c.kind);
    EXPECT_EQ(held.durable, c.durable);
    EXPECT_FALSE(command.Done());
    image_io_->Release();
    const ScsiTask& task = command.Wait();
    EXPECT_EQ(task.response.status, ScsiStatus::kGood);
    if (c.kind == Kind::kRead) {
      EXPECT_EQ(task.data_in, Block(0x5A, held.read.size() / 512));
    } else if (c.kind == Kind::kWrite) {
      EXPECT_EQ(image_.ReadBack(4 * 512, held.write.size()), Block(0xC3, c.out_blocks));
    }
  }
}

// The image's errors answer as they did when the device waited for them; a backing store out
// of reach for now (a Ceph cluster that timed out, fenced this client off or cancelled) answers
// what initiators retry, never a medium error that would have them give the blocks up.
TEST_F(DiskAsync, FailedIoAnswersWithTheSenseOfItsError) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> cdb;
    std::size_t out_blocks;
    int error;
    std::uint8_t key;
    std::uint16_t code;
  };
  const Case cases[] = {
      {"read", testing::Cdb10(op::kRead10, 0, 4), 0, EIO, sense_key::kMediumError,
       asc::kUnrecoveredReadError},
      {"write", testing::Cdb10(op::kWrite10, 0, 1), 1, EIO, sense_key::kMediumError,
       asc::kWriteError},
      {"write, no space", testing::Cdb16(op::kWrite16, 0, 1, 0x08), 1, ENOSPC,
       sense_key::kDataProtect, asc::kSpaceAllocationFailedWriteProtect},
      {"write, read-only", testing::Cdb10(op::kWriteVerify10, 0, 1), 1, EROFS,
       sense_key::kDataProtect, asc::kWriteProtected},
      {"flush", testing::Cdb10(op::kSyncCache10, 0, 0), 0, EIO, sense_key::kMediumError,
       asc::kWriteError},
      {"read, timed out", testing::Cdb16(op::kRead16, 0, 1), 0, ETIMEDOUT,
       sense_key::kAbortedCommand, asc::kTimeoutOnLogicalUnit},
      {"write, timed out", testing::Cdb10(op::kWrite10, 0, 1), 1, ETIMEDOUT,
       sense_key::kAbortedCommand, asc::kTimeoutOnLogicalUnit},
      {"read, fenced off", testing::Cdb10(op::kRead10, 0, 1), 0, ESHUTDOWN,
       sense_key::kAbortedCommand, asc::kNoAdditionalSense},
      {"write FUA, fenced off", testing::Cdb16(op::kWrite16, 0, 1, 0x08), 1, ESHUTDOWN,
       sense_key::kAbortedCommand, asc::kNoAdditionalSense},
      {"flush, cancelled", testing::Cdb16(op::kSyncCache16, 0, 0), 0, ECANCELED,
       sense_key::kAbortedCommand, asc::kNoAdditionalSense},
      {"write, try again", testing::Cdb10(op::kWrite10, 0, 1), 1, EAGAIN,
       sense_key::kAbortedCommand, asc::kNoAdditionalSense},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pending command(c.cdb, Block(0xC3, c.out_blocks));
    command.Start(*disk_);
    image_io_->Release(c.error);
    const ScsiTask& task = command.Wait();
    EXPECT_EQ(task.response.status, ScsiStatus::kCheckCondition);
    EXPECT_EQ(testing::SenseKey(task.response), c.key);
    EXPECT_EQ(testing::SenseCode(task.response), c.code);
    EXPECT_TRUE(task.data_in.empty());
  }
}

// COMPARE AND WRITE waits for a write under way to end and compares against what it wrote;
// a write that comes while it waits goes after it.
TEST_F(DiskAsync, CompareAndWriteWaitsForWritesUnderWayAndWritesWaitForIt) {
  Pending first(testing::Cdb10(op::kWrite10, 8, 1), Block(0x11));
  first.Start(*disk_);
  image_io_->WaitForHeld();

  std::vector<std::uint8_t> compare_and_write = Block(0x11);
  const std::vector<std::uint8_t> replacement = Block(0x22);
  compare_and_write.insert(compare_and_write.end(), replacement.begin(), replacement.end());
  auto compared = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> data_in;
    ScsiRequest q;
    const auto cdb = testing::CompareAndWriteCdb(8, 1);
    q.cdb = cdb;
    q.write = true;
    q.data_out = compare_and_write;
    q.expected_length = static_cast<std::uint32_t>(compare_and_write.size());
    return disk_->ExecuteAndWait(q, data_in);
  });
  // Given the time to go wrong: reading the blocks before the write ends would miscompare.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(image_io_->waiting_reads.load(), 0);

  Pending later(testing::Cdb10(op::kWrite10, 8, 1), Block(0x33));
  auto later_started = std::async(std::launch::async, [&] { later.Start(*disk_); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(image_io_->HeldCount(), 1u) << "a write went ahead of the waiting COMPARE AND WRITE";

  image_io_->Release();
  EXPECT_EQ(first.Wait().response.status, ScsiStatus::kGood);
  EXPECT_EQ(GetWithin(compared, 10s, "COMPARE AND WRITE").status, ScsiStatus::kGood);
  EXPECT_EQ(image_.ReadBack(8 * 512, 512), Block(0x22));
  image_io_->Release();
  GetWithin(later_started, 10s, "the later write's start");
  EXPECT_EQ(later.Wait().response.status, ScsiStatus::kGood);
  EXPECT_EQ(image_.ReadBack(8 * 512, 512), Block(0x33));
}

// A sanitize that starts while a read's I/O is under way leaves the medium alone until the
// read has what it asked for.
TEST_F(DiskAsync, SanitizeWaitsForReadsUnderWay) {
  Pending read(testing::Cdb10(op::kRead10, 0, 2));
  read.Start(*disk_);
  image_io_->WaitForHeld();

  std::vector<std::uint8_t> data_in;
  ScsiRequest sanitize;
  std::vector<std::uint8_t> cdb(10, 0);
  cdb[0] = op::kSanitize;
  cdb[1] = 0x80 | op::kSaBlockErase;  // IMMED: answered once started
  sanitize.cdb = cdb;
  ASSERT_EQ(disk_->ExecuteAndWait(sanitize, data_in).status, ScsiStatus::kGood);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(image_io_->deallocations.load(), 0);

  image_io_->Release();
  const ScsiTask& task = read.Wait();
  EXPECT_EQ(task.response.status, ScsiStatus::kGood);
  EXPECT_EQ(task.data_in, Block(0x5A, 2));
  EXPECT_TRUE(WaitUntil([&] { return image_io_->deallocations.load() > 0; }, 10s));
}

// The metrics count a command when its I/O ends, from the time its PDU arrived.
TEST_F(DiskAsync, MeteredLunCountsAtCompletionFromArrival) {
  Metrics metrics("1.0");
  MeteredLun metered(*disk_, metrics.Unit(0, "/srv/a.img"));
  const std::string count =
      "vandelor_scsi_commands_total{lun=\"0\",image=\"/srv/a.img\",kind=\"read\"} ";
  const std::string sum =
      "vandelor_scsi_command_duration_seconds_sum{lun=\"0\",image=\"/srv/a.img\"} ";

  Pending read(testing::Cdb10(op::kRead10, 0, 1));
  read.request().arrived = std::chrono::steady_clock::now() - 3s;
  read.Start(metered);
  image_io_->WaitForHeld();
  EXPECT_THAT(metrics.Text(0, 1), ::testing::HasSubstr(count + "0\n"));

  image_io_->Release();
  EXPECT_EQ(read.Wait().response.status, ScsiStatus::kGood);
  const std::string text = metrics.Text(0, 1);
  EXPECT_THAT(text, ::testing::HasSubstr(count + "1\n"));
  const std::size_t at = text.find(sum);
  ASSERT_NE(at, std::string::npos);
  const double seconds = std::stod(text.substr(at + sum.size()));
  EXPECT_GE(seconds, 3.0);
  EXPECT_LT(seconds, 60.0);
}

// Dropped while a read's I/O is under way, the disk waits for the I/O before it goes.
TEST_F(DiskAsync, TheDiskOutlivesItsIoUnderWay) {
  Pending read(testing::Cdb10(op::kRead10, 0, 1));
  read.Start(*disk_);
  image_io_->WaitForHeld();
  auto destroyed = std::async(std::launch::async, [&] { disk_.reset(); });
  EXPECT_EQ(destroyed.wait_for(50ms), std::future_status::timeout);
  image_io_->Release();
  GetWithin(destroyed, 10s, "the disk's end");
  EXPECT_EQ(read.Wait().response.status, ScsiStatus::kGood);
}

// A LUN map's task keeps its unit while a reload removes it, and gets its LUN number back.
TEST_F(DiskAsync, ALunMapKeepsTheUnitItRoutedATaskTo) {
  std::shared_ptr<Lun> unit(std::move(disk_));
  const std::weak_ptr<Lun> watched = unit;
  LunMap map({{5, std::move(unit), 0}});
  {
    Pending read(testing::Cdb10(op::kRead10, 0, 1));
    read.request().lun = 5;
    read.Start(map);
    image_io_->WaitForHeld();
    TempImage other_image(kBlocks * 512);
    map.Replace(
        {{5, MakeDisk({0, other_image.path(), kBlocks}, OpenBlockImage(other_image.path())), 0}});
    EXPECT_FALSE(watched.expired());
    image_io_->Release();
    const ScsiTask& task = read.Wait();
    EXPECT_EQ(task.response.status, ScsiStatus::kGood);
    EXPECT_EQ(task.request.lun, 5u);
    EXPECT_EQ(task.data_in, Block(0x5A));
  }
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace vandelor::iscsi::scsi
