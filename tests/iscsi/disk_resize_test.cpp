// A Ceph image resized by another client while its disk is served, with a stand-in whose size
// the test sets and whose watch it fires: the real cluster's run is in tests/iscsi/rbd/.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "iscsi/scsi/disk_internal.h"
#include "tests/iscsi/scsi_disk_fixture.h"

namespace vandelor::iscsi::scsi {
namespace {

using testing::Cdb10;
using testing::Cdb16;
using testing::DiskHarness;
using testing::TempImage;

constexpr std::uint64_t kMiB = 1 << 20;

// A file image that tells of size changes the test makes, as librbd's header watch would.
class ResizedImage final : public BlockImage {
 public:
  ResizedImage(const std::string& path, std::uint64_t size)
      : real_(OpenBlockImage(path)), size_(size) {}

  std::uint64_t SizeBytes() const override { return size_; }
  std::uint64_t RefreshSize() override { return size_; }
  const std::string& Identity() const override { return identity_; }
  std::uint32_t AllocationUnit() const override { return 512; }
  int ReadAt(std::span<std::uint8_t> b, std::uint64_t o) override {
    return o + b.size() > size_ ? EINVAL : real_->ReadAt(b, o);
  }
  int WriteAt(std::span<const std::uint8_t> b, std::uint64_t o) override {
    return o + b.size() > size_ ? EINVAL : real_->WriteAt(b, o);
  }
  int Sync() override { return 0; }
  int Deallocate(std::uint64_t, std::uint64_t) override { return 0; }
  bool Extent(std::uint64_t, std::uint64_t, bool&, std::uint64_t&) override { return false; }
  void Prefetch(std::uint64_t, std::uint64_t) override {}
  void WatchSize(std::function<void()> changed) override { watch_ = std::move(changed); }

  // Another client's resize: the header changes, the watch hears of it.
  void Resize(std::uint64_t size) {
    size_ = size;
    if (watch_) watch_();
  }

 private:
  std::unique_ptr<BlockImage> real_;
  std::uint64_t size_;
  std::string identity_ = "rbd:rbd/resized#1234";
  std::function<void()> watch_;
};

class DiskResize : public ::testing::Test {
 protected:
  // A disk over the stand-in, with config.xml's capacity `sectors` (0: the image's own).
  void Serve(std::uint64_t sectors) {
    auto image = std::make_unique<ResizedImage>(file_.path(), 4 * kMiB);
    image_ = image.get();
    DiskOptions options{0, "rbd:rbd/resized", sectors};
    options.report = [this](const std::string& text) {
      const std::lock_guard lock(mutex_);
      reports_.push_back(text);
    };
    disk_ = std::make_unique<DiskHarness>(MakeDisk(options, std::move(image)));
    disk_->lun().NexusLoggedIn(1, "iqn.2026-01.test:initiator,i,0x1");
    disk_->Run({op::kTestUnitReady, 0, 0, 0, 0, 0});  // past the power-on unit attention
  }
  std::uint64_t Capacity() {
    EXPECT_EQ(disk_->Run(Cdb16(op::kServiceActionIn16, 0, 32, 0x10)).status, ScsiStatus::kGood);
    return Get64(disk_->data_in, 0) + 1;
  }
  std::vector<std::string> Reports() {
    const std::lock_guard lock(mutex_);
    return reports_;
  }

  TempImage file_{16 * kMiB};
  ResizedImage* image_ = nullptr;
  std::unique_ptr<DiskHarness> disk_;
  std::mutex mutex_;
  std::vector<std::string> reports_;
};

TEST_F(DiskResize, ACapacityLeftToTheImageFollowsItAsItGrows) {
  Serve(0);
  EXPECT_EQ(Capacity(), 4 * kMiB / 512);
  image_->Resize(8 * kMiB);
  // The next command hears of it, once, and READ CAPACITY then tells the new size.
  const ScsiResponse attention = disk_->Run(Cdb10(op::kRead10, 0, 1));
  EXPECT_EQ(attention.status, ScsiStatus::kCheckCondition);
  EXPECT_EQ(testing::SenseKey(attention), sense_key::kUnitAttention);
  EXPECT_EQ(testing::SenseCode(attention), asc::kCapacityDataChanged);
  EXPECT_EQ(Capacity(), 8 * kMiB / 512);
  EXPECT_EQ(disk_->Run(Cdb10(op::kRead10, 8 * kMiB / 512 - 1, 1)).status, ScsiStatus::kGood);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_NE(Reports()[0].find("rbd:rbd/resized#1234 grew to 8388608 bytes"), std::string::npos)
      << Reports()[0];
  // An update of the header that leaves the size as it was says nothing.
  image_->Resize(8 * kMiB);
  EXPECT_EQ(disk_->Run(Cdb10(op::kRead10, 0, 1)).status, ScsiStatus::kGood);
  EXPECT_EQ(Reports().size(), 1u);
}

TEST_F(DiskResize, AGivenCapacityStaysWhenTheImageGrows) {
  Serve(2048);
  image_->Resize(8 * kMiB);
  EXPECT_EQ(disk_->Run(Cdb10(op::kRead10, 0, 1)).status, ScsiStatus::kGood);
  EXPECT_EQ(Capacity(), 2048u);
  EXPECT_TRUE(Reports().empty());
}

// The disk keeps its capacity (an initiator would not survive it shrinking) and says why the
// blocks past the new end fail; they fail as the image refuses them, not with a crash.
TEST_F(DiskResize, AShrinkBelowWhatIsServedIsToldAndTheBlocksPastItFail) {
  Serve(0);
  image_->Resize(2 * kMiB);
  EXPECT_EQ(Capacity(), 4 * kMiB / 512);
  const ScsiResponse past = disk_->Run(Cdb10(op::kRead10, 3 * kMiB / 512, 1));
  EXPECT_EQ(past.status, ScsiStatus::kCheckCondition);
  EXPECT_EQ(testing::SenseKey(past), sense_key::kMediumError);
  EXPECT_EQ(disk_->Run(Cdb10(op::kRead10, 0, 1)).status, ScsiStatus::kGood);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_NE(Reports()[0].find("warning: image rbd:rbd/resized#1234 shrank to 2097152 bytes"),
            std::string::npos)
      << Reports()[0];
  // Grown back to where it was: served as before, nothing new to tell the initiator.
  image_->Resize(4 * kMiB);
  EXPECT_EQ(disk_->Run(Cdb10(op::kRead10, 3 * kMiB / 512, 1)).status, ScsiStatus::kGood);
}

}  // namespace
}  // namespace vandelor::iscsi::scsi
