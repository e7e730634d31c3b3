// Asymmetric access of a unit that gateways on several hosts serve, against a fake list of
// gateways: what INQUIRY, the Device Identification page and REPORT TARGET PORT GROUPS say of
// the ports, and the unit attention when the writer moves.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "iscsi/scsi/disk_internal.h"
#include "iscsi/scsi/image_gateways.h"
#include "tests/iscsi/scsi_disk_fixture.h"

namespace vandelor::iscsi::scsi::testing {
namespace {

constexpr std::uint8_t kReportTpg = 0x0A;

// The cluster's list of gateways as one gateway hears it.
class FakeGateways final : public ImageGateways {
 public:
  std::string Announce(const std::vector<GatewayPort>& ports) override {
    const std::lock_guard lock(mutex_);
    announced.push_back(ports);
    return announce_error;
  }
  std::vector<GatewayPortState> Ports() const override {
    const std::lock_guard lock(mutex_);
    return ports_;
  }
  void WatchPorts(std::function<void()> changed) override {
    const std::lock_guard lock(mutex_);
    watch_ = std::move(changed);
  }
  // What the cluster says now, told to the watch as the image's thread would.
  void Set(std::vector<GatewayPortState> ports) {
    std::function<void()> watch;
    {
      const std::lock_guard lock(mutex_);
      ports_ = std::move(ports);
      watch = watch_;
    }
    if (watch) watch();
  }
  bool Watched() const {
    const std::lock_guard lock(mutex_);
    return static_cast<bool>(watch_);
  }

  std::string announce_error;
  std::vector<std::vector<GatewayPort>> announced;

 private:
  mutable std::mutex mutex_;
  std::vector<GatewayPortState> ports_;
  std::function<void()> watch_;
};

// A Ceph image as the disk sees it: blocks in memory, writes failing as told.
class GatewayImage final : public BlockImage {
 public:
  explicit GatewayImage(FakeGateways* gateways) : gateways_(gateways) {}
  std::uint64_t SizeBytes() const override { return blocks_.size(); }
  const std::string& Identity() const override { return identity_; }
  std::uint32_t AllocationUnit() const override { return 512; }
  ImageGateways* Gateways() override { return gateways_; }
  int ReadAt(std::span<std::uint8_t> b, std::uint64_t o) override {
    std::copy_n(blocks_.begin() + static_cast<std::ptrdiff_t>(o), b.size(), b.begin());
    return 0;
  }
  int WriteAt(std::span<const std::uint8_t> b, std::uint64_t o) override {
    if (*write_error != 0) return *write_error;
    std::copy(b.begin(), b.end(), blocks_.begin() + static_cast<std::ptrdiff_t>(o));
    return 0;
  }
  int Sync() override { return 0; }
  int Deallocate(std::uint64_t, std::uint64_t) override { return 0; }
  bool Extent(std::uint64_t, std::uint64_t, bool&, std::uint64_t&) override { return false; }
  void Prefetch(std::uint64_t, std::uint64_t) override {}

  std::shared_ptr<int> write_error = std::make_shared<int>(0);

 private:
  FakeGateways* gateways_;
  std::string identity_ = "rbd:rbd/shared#5e1f00d2";
  std::vector<std::uint8_t> blocks_ = std::vector<std::uint8_t>(64 * 512);
};

GatewayPort Port(std::uint16_t tag, const char* address = "192.0.2.1") {
  return {tag, "iqn.2026-01.test:shared", address, 3260};
}

std::string InitiatorPort(char initiator, std::uint16_t tag) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "%x", tag);
  return std::string("iqn.2026-01.test:") + initiator + ",i,0x000000000001|" +
         "iqn.2026-01.test:shared,t,0x" + hex;
}

std::vector<std::uint8_t> ReportTpgCdb(std::uint32_t allocation, std::uint8_t format = 0) {
  std::vector<std::uint8_t> c(12, 0);
  c[0] = op::kMaintenanceIn;
  c[1] = static_cast<std::uint8_t>(format << 5 | kReportTpg);
  Put32(&c[6], allocation);
  return c;
}

const std::vector<std::uint8_t> kTestUnitReady(6, 0);

class TargetPortGroups : public ::testing::Test {
 protected:
  TargetPortGroups() {
    auto image = std::make_unique<GatewayImage>(&gateways_);
    write_error_ = image->write_error;
    DiskOptions options{0, "rbd:rbd/shared", 64};
    options.report = [this](const std::string& line) { reported_.push_back(line); };
    disk_ = std::make_unique<DiskHarness>(MakeDisk(options, std::move(image)));
  }
  // A nexus through the gateway's port `tag`, past its power-on unit attention.
  void LogIn(NexusId nexus, std::uint16_t tag, char initiator = 'a') {
    disk_->lun().NexusLoggedIn(nexus, InitiatorPort(initiator, tag));
    disk_->Run(kTestUnitReady, {}, 0, nexus);
  }

  FakeGateways gateways_;  // outlives the disk, as the image's own does
  std::shared_ptr<int> write_error_;
  std::vector<std::string> reported_;
  std::unique_ptr<DiskHarness> disk_;
};

TEST_F(TargetPortGroups, InquiryOffersImplicitAccessOnlyWhereGatewaysServe) {
  LogIn(1, 1);
  ASSERT_EQ(disk_->Run(Cdb6(op::kInquiry, 0, 96)).status, ScsiStatus::kGood);
  EXPECT_EQ(disk_->data_in[5] & 0x30, 0x10) << "TPGS 01b: implicit only";

  TempImage file(64 * 512);
  DiskHarness plain(OpenDisk({0, file.path(), 64}));
  plain.lun().NexusLoggedIn(1, InitiatorPort('a', 1));
  plain.Run(kTestUnitReady);
  ASSERT_EQ(plain.Run(Cdb6(op::kInquiry, 0, 96)).status, ScsiStatus::kGood);
  EXPECT_EQ(plain.data_in[5] & 0x30, 0) << "a file has no target port groups";
  // Nor does it take or list the command that reports them.
  const ScsiResponse r = plain.Run(ReportTpgCdb(1024));
  EXPECT_EQ(SenseKey(r), sense_key::kIllegalRequest);
  EXPECT_EQ(SenseCode(r), asc::kInvalidFieldInCdb);
  std::vector<std::uint8_t> one(12, 0);
  one[0] = op::kMaintenanceIn;
  one[1] = static_cast<std::uint8_t>(op::kSaReportSupportedOpcodes);
  one[2] = 0x02;  // by operation code and service action
  one[3] = op::kMaintenanceIn;
  one[5] = kReportTpg;
  Put32(&one[6], 64);
  ASSERT_EQ(plain.Run(one).status, ScsiStatus::kGood);
  EXPECT_EQ(plain.data_in[1] & 0x07, 0x01) << "not supported";
  ASSERT_EQ(disk_->Run(one).status, ScsiStatus::kGood);
  EXPECT_EQ(disk_->data_in[1] & 0x07, 0x03) << "supported as the standard says";
  EXPECT_EQ(std::vector<std::uint8_t>(disk_->data_in.begin() + 4, disk_->data_in.end()),
            (std::vector<std::uint8_t>{op::kMaintenanceIn, kReportTpg | 0xE0, 0, 0, 0, 0, 0xFF,
                                       0xFF, 0xFF, 0xFF, 0, 0}));
}

// Each nexus is told the port it came in through: an initiator with two paths sees the same
// unit (same NAA) behind two relative target ports in two groups.
TEST_F(TargetPortGroups, DeviceIdentificationNamesThePortOfEachNexus) {
  LogIn(1, 1, 'a');
  LogIn(2, 0x102, 'b');
  std::vector<std::uint8_t> pages[2];
  for (NexusId n : {1, 2}) {
    ASSERT_EQ(disk_->Run(Cdb6(op::kInquiry, 0x8300, 255, 0x01), {}, DiskHarness::kUnset, n).status,
              ScsiStatus::kGood);
    pages[n - 1] = disk_->data_in;
  }
  for (int i = 0; i < 2; ++i) {
    const std::vector<std::uint8_t>& page = pages[i];
    ASSERT_EQ(Get16(page, 2), page.size() - 4);
    ASSERT_GE(page.size(), 20u);
    const std::uint16_t tag = i == 0 ? 1 : 0x102;
    const std::uint8_t hi = static_cast<std::uint8_t>(tag >> 8);
    const std::uint8_t lo = static_cast<std::uint8_t>(tag);
    const std::vector<std::uint8_t> ports(page.end() - 16, page.end());
    EXPECT_EQ(ports, (std::vector<std::uint8_t>{0x51, 0x94, 0, 4, 0, 0, hi, lo,  //
                                                0x51, 0x95, 0, 4, 0, 0, hi, lo}))
        << "nexus " << i + 1;
    // The unit's own names come first and are the same through both.
    EXPECT_EQ(std::vector(page.begin(), page.end() - 16),
              std::vector(pages[0].begin(), pages[0].end() - 16));
  }
}

struct ReportCase {
  const char* name;
  std::vector<GatewayPortState> ports;
  std::uint8_t format;
  std::uint32_t allocation;
  std::vector<std::uint8_t> expected;
};

// A descriptor for group `tag`: its state, AO and AN supported, one port of the same number.
std::vector<std::uint8_t> Group(std::uint8_t state, std::uint16_t tag) {
  const auto hi = static_cast<std::uint8_t>(tag >> 8);
  const auto lo = static_cast<std::uint8_t>(tag);
  return {state, 0x03, hi, lo, 0, 0, 0, 1, 0, 0, hi, lo};
}

std::vector<std::uint8_t> Join(std::vector<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const ReportCase kReportCases[] = {
    {"writer here",
     {{Port(1), true, true}, {Port(2), false, false}},
     0,
     1024,
     Join({{0, 0, 0, 24}, Group(0x0, 1), Group(0x1, 2)})},
    {"writer on the other gateway",
     {{Port(1), false, true}, {Port(2), true, false}},
     0,
     1024,
     Join({{0, 0, 0, 24}, Group(0x1, 1), Group(0x0, 2)})},
    {"no writer",
     {{Port(1), false, true}, {Port(2), false, false}},
     0,
     1024,
     Join({{0, 0, 0, 24}, Group(0x1, 1), Group(0x1, 2)})},
    {"truncated to the allocation length, the length field whole",
     {{Port(1), true, true}, {Port(2), false, false}},
     0,
     10,
     {0, 0, 0, 24, 0, 0x03, 0, 1, 0, 0}},
    {"extended header",
     {{Port(1), true, true}, {Port(2), false, false}},
     1,
     1024,
     Join({{0, 0, 0, 28, 0x10, 10, 0, 0}, Group(0x0, 1), Group(0x1, 2)})},
    {"one group per tag, whatever the order heard",
     {{Port(3), false, false}, {Port(1), false, true}, {Port(3, "192.0.2.9"), true, false}},
     0,
     1024,
     Join({{0, 0, 0, 24}, Group(0x1, 1), Group(0x0, 3)})},
    {"the cluster not heard: this gateway's own ports, non-optimized",
     {},
     0,
     1024,
     Join({{0, 0, 0, 24}, Group(0x1, 1), Group(0x1, 4)})},
};

TEST_F(TargetPortGroups, ReportTargetPortGroupsAnswersTheSameThroughEveryPort) {
  disk_->lun().ServedThrough({Port(1), Port(4)});
  LogIn(1, 1, 'a');
  LogIn(2, 2, 'b');
  for (const ReportCase& c : kReportCases) {
    SCOPED_TRACE(c.name);
    gateways_.Set(c.ports);
    for (NexusId n : {1, 2}) {
      disk_->Run(kTestUnitReady, {}, 0, n);  // any unit attention the change raised
      const ScsiResponse r = disk_->Run(ReportTpgCdb(c.allocation, c.format), {}, 4096, n);
      ASSERT_EQ(r.status, ScsiStatus::kGood);
      std::vector<std::uint8_t> got = disk_->data_in;
      // The status codes tell of earlier cases' changes; the next test looks at them.
      for (std::size_t at = c.format == 1 ? 8 : 4; at + 5 < got.size(); at += 12) got[at + 5] = 0;
      EXPECT_EQ(got, c.expected) << "nexus " << n;
    }
  }
}

TEST_F(TargetPortGroups, AnUnknownParameterDataFormatIsRefused) {
  LogIn(1, 1);
  const ScsiResponse r = disk_->Run(ReportTpgCdb(1024, 2));
  EXPECT_EQ(SenseKey(r), sense_key::kIllegalRequest);
  EXPECT_EQ(SenseCode(r), asc::kInvalidFieldInCdb);
}

// The writer moving is told to every nexus once, and the groups it touched say it changed on
// its own; a watch that fires with nothing changed tells nobody.
TEST_F(TargetPortGroups, AMoveOfTheWriterRaisesAUnitAttentionOnEveryNexus) {
  gateways_.Set({{Port(1), true, true}, {Port(2), false, false}, {Port(3), false, false}});
  LogIn(1, 1, 'a');
  LogIn(2, 2, 'b');

  gateways_.Set({{Port(1), true, true}, {Port(2), false, false}, {Port(3), false, false}});
  for (NexusId n : {1, 2}) {
    EXPECT_EQ(disk_->Run(kTestUnitReady, {}, 0, n).status, ScsiStatus::kGood) << n;
  }

  gateways_.Set({{Port(1), false, true}, {Port(2), true, false}, {Port(3), false, false}});
  for (NexusId n : {1, 2}) {
    const ScsiResponse r = disk_->Run(kTestUnitReady, {}, 0, n);
    EXPECT_EQ(SenseKey(r), sense_key::kUnitAttention) << n;
    EXPECT_EQ(SenseCode(r), asc::kAsymmetricAccessStateChanged) << n;
    EXPECT_EQ(disk_->Run(kTestUnitReady, {}, 0, n).status, ScsiStatus::kGood) << "once: " << n;
  }
  ASSERT_EQ(disk_->Run(ReportTpgCdb(1024)).status, ScsiStatus::kGood);
  const auto& d = disk_->data_in;
  ASSERT_EQ(d.size(), 4u + 3 * 12);
  EXPECT_EQ(d[4 + 5], 0x02) << "group 1 lost the writer";
  EXPECT_EQ(d[16 + 5], 0x02) << "group 2 took it";
  EXPECT_EQ(d[28 + 5], 0x00) << "group 3 stayed as it was";
}

TEST_F(TargetPortGroups, TheDiskAnnouncesItsPortsAndTellsWhyWhenTheClusterRefuses) {
  disk_->lun().ServedThrough({Port(1), Port(2, "::1")});
  ASSERT_EQ(gateways_.announced.size(), 1u);
  EXPECT_EQ(gateways_.announced[0], (std::vector<GatewayPort>{Port(1), Port(2, "::1")}));
  EXPECT_TRUE(reported_.empty());

  gateways_.announce_error = "the cluster did not answer within 30 s";
  disk_->lun().ServedThrough({Port(1)});
  ASSERT_EQ(reported_.size(), 1u);
  EXPECT_NE(reported_[0].find("rbd:rbd/shared"), std::string::npos) << reported_[0];
  EXPECT_NE(reported_[0].find("the cluster did not answer within 30 s"), std::string::npos)
      << reported_[0];
}

TEST_F(TargetPortGroups, TheWatchEndsWithTheDisk) {
  EXPECT_TRUE(gateways_.Watched());
  disk_.reset();
  EXPECT_FALSE(gateways_.Watched());
}

// A write at a gateway that is not the writer, while the writer holds on, and any I/O of a
// gateway the cluster fenced off: the initiator retries, on this path or another.
TEST_F(TargetPortGroups, WritesTheStoreTurnsAwayEndAsAbortedCommands) {
  LogIn(1, 1);
  const std::vector<std::uint8_t> block(512, 0x5A);
  for (const int error : {EAGAIN, ESHUTDOWN}) {
    *write_error_ = error;
    const ScsiResponse r = disk_->Run(Cdb10(op::kWrite10, 0, 1), block);
    EXPECT_EQ(r.status, ScsiStatus::kCheckCondition) << error;
    EXPECT_EQ(SenseKey(r), sense_key::kAbortedCommand) << error;
  }
}

}  // namespace
}  // namespace vandelor::iscsi::scsi::testing
