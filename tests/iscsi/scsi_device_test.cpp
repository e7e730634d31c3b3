// What the disk says about itself (inquiry data, names, capacity, mode pages, LUN list), how
// it opens its image, and the unit attentions it keeps per nexus.
#include <gmock/gmock.h>

#include <stdexcept>

#include "tests/iscsi/scsi_disk_fixture.h"

namespace vandelor::iscsi::scsi::testing {
namespace {

using ::testing::HasSubstr;

// Images are kBlocks * 512 = 2,097,152 bytes, so a disk opened with kBlocks sectors covers its
// file exactly.
constexpr std::uint64_t kBlocks = 4096;

// Sends INQUIRY with the EVPD bit, the page code and a 256-byte allocation length (0x0100 in bytes
// 3-4). The 1 << 30 expected length leaves that as the only limit, and a bad status is recorded
// without stopping the caller.
std::vector<std::uint8_t> Inquiry(DiskHarness& disk, bool evpd, std::uint8_t page,
                                  std::uint64_t lun = 0) {
  const ScsiResponse r = disk.Run(
      {op::kInquiry, static_cast<std::uint8_t>(evpd), page, 0x01, 0x00, 0}, {}, 1u << 30, 1, lun);
  EXPECT_EQ(r.status, ScsiStatus::kGood);
  return disk.data_in;
}

// Byte 0 of 0 is a connected direct-access device, byte 2 of 6 means SPC-4 and bit 0x02 of byte 7
// is CmdQue. The 96 bytes are the 5-byte header plus the additional length of 91.
TEST(ScsiDeviceInquiry, StandardDataDescribesAnSpc4DiskWithCommandQueueing) {
  TempImage image(kBlocks * 512);
  DiskHarness disk(OpenDisk({0, image.path(), kBlocks}));
  const auto d = Inquiry(disk, false, 0);
  ASSERT_EQ(d.size(), 96u);
  EXPECT_EQ(d[0], 0x00);
  EXPECT_EQ(d[1] & 0x80, 0);  // not removable
  EXPECT_EQ(d[2], 0x06);
  EXPECT_EQ(d[3], 0x12);  // HiSup, format 2
  EXPECT_EQ(d[4], 91);
  EXPECT_EQ(d[7] & 0x02, 0x02);
  EXPECT_EQ(std::string(d.begin() + 8, d.begin() + 16), "VANDELOR");
  EXPECT_EQ(Get16(std::span(d), 64), 0x04C0);  // SBC-3
}

// Page 0x00 lists page codes from byte 4 on, counted in byte 3. Each listed page must echo its
// code in byte 1 and be 4 plus its two-byte length long, so a page longer than the helper's 256
// bytes also fails.
TEST(ScsiDeviceInquiry, VpdPagesListedAreServedWithTheirLengths) {
  TempImage image(kBlocks * 512);
  DiskHarness disk(OpenDisk({0, image.path(), kBlocks}));
  const auto list = Inquiry(disk, true, 0x00);
  ASSERT_EQ(list.size(), 4u + list[3]);
  for (std::size_t i = 4; i < list.size(); ++i) {
    const auto page = Inquiry(disk, true, list[i]);
    ASSERT_GE(page.size(), 4u);
    EXPECT_EQ(page[1], list[i]);
    EXPECT_EQ(page.size(), 4u + Get16(std::span(page), 2)) << int(list[i]);
  }
  const auto limits = Inquiry(disk, true, 0xB0);
  // Block Limits fields: the maximum transfer length is at byte 8, the maximum unmap LBA count at
  // 20, the unmap descriptor count at 24 and the eight-byte maximum WRITE SAME length at 36.
  EXPECT_EQ(limits[3], 0x3C);
  EXPECT_EQ(Get32(std::span(limits), 8), kMaxTransferBlocks);
  EXPECT_EQ(Get32(std::span(limits), 20), kMaxUnmapBlocks);
  EXPECT_GT(Get32(std::span(limits), 24), 0u);
  EXPECT_EQ(Get64(std::span(limits), 36), kMaxWriteSameBlocks);
  const auto characteristics = Inquiry(disk, true, 0xB1);
  EXPECT_EQ(Get16(std::span(characteristics), 4), 1);  // non-rotating
  const auto provisioning = Inquiry(disk, true, 0xB2);
  EXPECT_EQ(provisioning[5] & 0xE4, 0xE4);  // LBPU, LBPWS, LBPWS10, LBPRZ
  EXPECT_EQ(provisioning[6] & 0x07, 0x02);  // thin
}

// The identification and serial pages are joined. Reopening the same image under the same LUN must
// give the same bytes, and another image or another LUN must differ. Each call opens a fresh disk,
// so a match cannot come from memory.
TEST(ScsiDeviceInquiry, IdentifiersStayTheSameForTheSameImageAndDifferForAnother) {
  TempImage first(kBlocks * 512);
  TempImage second(kBlocks * 512);
  auto identity = [](const std::string& path, std::uint64_t lun) {
    DiskHarness disk(OpenDisk({lun, path, kBlocks}));
    auto ids = Inquiry(disk, true, 0x83, lun);
    const auto serial = Inquiry(disk, true, 0x80, lun);
    ids.insert(ids.end(), serial.begin(), serial.end());
    return ids;
  };
  const auto a = identity(first.path(), 0);
  EXPECT_EQ(a, identity(first.path(), 0));
  EXPECT_NE(a, identity(second.path(), 0));
  EXPECT_NE(a, identity(first.path(), 1));
  // NAA locally assigned, then a T10 vendor identifier starting with the vendor.
  ASSERT_GE(a.size(), 4u + 12 + 28);
  // The 4-byte page header puts the first designator's type in byte 5 (3, NAA) and its identifier
  // at byte 8. That designator's 12 bytes put the second one's type (1, T10 vendor ID) at byte 17
  // and its vendor field at 20.
  EXPECT_EQ(a[5] & 0x0F, 0x03);
  EXPECT_EQ(a[8] >> 4, 0x3);
  EXPECT_EQ(a[17] & 0x0F, 0x01);
  EXPECT_EQ(std::string(a.begin() + 20, a.begin() + 28), "VANDELOR");
}

// The file is 1000 bytes longer than kBlocks sectors, yet both forms report last LBA 4095, because
// capacity follows the setting and not the file. Byte 1 of the 16-byte CDB is service action 0x10,
// READ CAPACITY (16).
TEST(ScsiDeviceCapacity, ReadCapacityReportsLastLbaBlockSizeAndProvisioning) {
  TempImage image(kBlocks * 512 + 1000);
  DiskHarness disk(OpenDisk({0, image.path(), kBlocks}));
  ASSERT_EQ(disk.Run(Cdb10(op::kReadCapacity10, 0, 0)).status, ScsiStatus::kGood);
  EXPECT_EQ(Get32(std::span(disk.data_in), 0), kBlocks - 1);
  EXPECT_EQ(Get32(std::span(disk.data_in), 4), 512u);
  ASSERT_EQ(disk.Run(Cdb16(op::kServiceActionIn16, 0, 32, 0x10)).status, ScsiStatus::kGood);
  ASSERT_EQ(disk.data_in.size(), 32u);
  EXPECT_EQ(Get64(std::span(disk.data_in), 0), kBlocks - 1);
  EXPECT_EQ(Get32(std::span(disk.data_in), 8), 512u);
  EXPECT_EQ(disk.data_in[14] & 0xC0, 0xC0);  // LBPME, LBPRZ
}

// A fake image whose size is all that matters: READ CAPACITY (10) cannot express it.
class HugeImage final : public BlockImage {
 public:
  // Reports 4 TiB, a 4096-byte allocation unit (8 blocks of 512) and the caller's identity. Its
  // I/O methods return 0 without touching any data, since these tests only ask the disk to
  // describe itself.
  explicit HugeImage(std::string identity = "/huge") : identity_(std::move(identity)) {}
  std::uint64_t SizeBytes() const override { return 4ull << 40; }
  const std::string& Identity() const override { return identity_; }
  std::uint32_t AllocationUnit() const override { return 4096; }
  int ReadAt(std::span<std::uint8_t>, std::uint64_t) override { return 0; }
  int WriteAt(std::span<const std::uint8_t>, std::uint64_t) override { return 0; }
  int Sync() override { return 0; }
  int Deallocate(std::uint64_t, std::uint64_t) override { return 0; }
  bool Extent(std::uint64_t, std::uint64_t, bool&, std::uint64_t&) override { return false; }
  void Prefetch(std::uint64_t, std::uint64_t) override {}

 private:
  std::string identity_;
};

// Every target serving one Ceph image, under whatever LUN, names the same disk: multipath on
// the initiator joins the paths by these names.
TEST(ScsiDeviceInquiry, ACephImageHasTheSameNamesUnderAnyLunAndOnlyItsOwn) {
  // Path and size stay fixed while only the image's identity and the LUN vary. Unlike the file
  // image above, a different LUN here must not change the names.
  auto identity = [](const std::string& image, std::uint64_t lun) {
    DiskHarness disk(MakeDisk({lun, "rbd:rbd/vm", 4096}, std::make_unique<HugeImage>(image)));
    auto ids = Inquiry(disk, true, 0x83, lun);
    const auto serial = Inquiry(disk, true, 0x80, lun);
    ids.insert(ids.end(), serial.begin(), serial.end());
    return ids;
  };
  const auto a = identity("rbd:rbd/vm#10a3c2e1", 0);
  EXPECT_EQ(a, identity("rbd:rbd/vm#10a3c2e1", 7));
  // The same name made again is another image, with another id.
  EXPECT_NE(a, identity("rbd:rbd/vm#2b9f0077", 0));
  EXPECT_NE(a, identity("rbd:other/vm#10a3c2e1", 0));
}

TEST(ScsiDeviceCapacity, LargeDiskPointsReadCapacity10AtTheSixteenByteForm) {
  const std::uint64_t blocks = (4ull << 40) / 512;
  DiskHarness disk(MakeDisk({0, "/huge", blocks}, std::make_unique<HugeImage>()));
  ASSERT_EQ(disk.Run(Cdb10(op::kReadCapacity10, 0, 0)).status, ScsiStatus::kGood);
  // 4 << 40 bytes are 2^33 blocks, past a 32-bit last LBA, so READ CAPACITY (10) answers
  // 0xFFFFFFFF to send the initiator to the 16-byte form.
  EXPECT_EQ(Get32(std::span(disk.data_in), 0), 0xFFFFFFFFu);
  ASSERT_EQ(disk.Run(Cdb16(op::kServiceActionIn16, 0, 32, 0x10)).status, ScsiStatus::kGood);
  EXPECT_EQ(Get64(std::span(disk.data_in), 0), blocks - 1);
  EXPECT_EQ(disk.data_in[13] & 0x0F, 3);  // eight logical blocks per 4096-byte physical block
  // Block Limits with a 64-byte allocation length. Bytes 6-7 hold the optimal transfer length
  // granularity and bytes 28-31 the optimal unmap granularity.
  ASSERT_EQ(disk.Run({op::kInquiry, 1, 0xB0, 0, 64, 0}).status, ScsiStatus::kGood);
  EXPECT_EQ(Get16(std::span(disk.data_in), 6), 8);  // 4096-byte allocation unit: 8 blocks
  EXPECT_EQ(Get32(std::span(disk.data_in), 28), 8u);
  ASSERT_EQ(disk.Run({op::kModeSense6, 0, 0x08, 0, 255, 0}).status, ScsiStatus::kGood);
  // After MODE SENSE(6)'s 4-byte header, bytes 4-7 are the descriptor's 32-bit block count, which
  // saturates at this size.
  EXPECT_EQ(Get32(std::span(disk.data_in), 4), 0xFFFFFFFFu);
  // LLBAA (byte 1 bit 0x10) asks for the 16-byte long descriptor, whose bytes 8-15 hold the block
  // count rather than the last LBA.
  ASSERT_EQ(disk.Run({op::kModeSense10, 0x10, 0x08, 0, 0, 0, 0, 0, 255, 0}).status,
            ScsiStatus::kGood);
  EXPECT_EQ(disk.data_in[4] & 0x01, 0x01);  // LONGLBA
  EXPECT_EQ(Get16(std::span(disk.data_in), 6), 16);
  EXPECT_EQ(Get64(std::span(disk.data_in), 8), blocks);
}

// After the 4-byte header and the 8-byte block descriptor come the caching page (0x08, 20 bytes)
// at 12, the control page (0x0A, 12 bytes) at 32 and page 0x1C at 44. The descriptor holds the
// count 4096 in bytes 4-7 and the block length in bytes 9-11.
TEST(ScsiDeviceModePages, CachingControlAndAllPagesInEachPageControl) {
  TempImage image(kBlocks * 512);
  DiskHarness disk(OpenDisk({0, image.path(), kBlocks}));
  ASSERT_EQ(disk.Run({op::kModeSense6, 0, 0x3F, 0, 255, 0}).status, ScsiStatus::kGood);
  auto d = disk.data_in;
  ASSERT_EQ(d.size(), 4u + 8 + 20 + 12 + 12);
  EXPECT_EQ(d[0], d.size() - 1);
  EXPECT_EQ(d[2], 0x10);  // DPOFUA, writable
  EXPECT_EQ(d[3], 8);
  EXPECT_EQ(Get32(std::span(d), 4), kBlocks);
  EXPECT_EQ(Get32(std::span(d), 8) & 0xFFFFFF, 512u);
  EXPECT_EQ(d[12], 0x08);
  EXPECT_EQ(d[14] & 0x05, 0x04);  // WCE on, RCD off
  EXPECT_EQ(d[32], 0x0A);
  EXPECT_EQ(d[44], 0x1C);

  // DBD (byte 1 bit 0x08) drops the descriptor, and page control 01 in byte 2 asks for changeable
  // values. Byte 6 is then the caching page's byte 2.
  ASSERT_EQ(disk.Run({op::kModeSense6, 0x08, 0x7F, 0, 255, 0}).status, ScsiStatus::kGood);
  d = disk.data_in;
  ASSERT_EQ(d.size(), 4u + 20 + 12 + 12);
  EXPECT_EQ(d[3], 0);
  EXPECT_EQ(d[6], 0x00);  // nothing can be changed

  // Page control 10 (0xBF) asks for default values, and subpage 0xFF asks for all subpages. The
  // 8-byte MODE SENSE(10) header puts the caching page's byte 2 at offset 10.
  ASSERT_EQ(disk.Run({op::kModeSense10, 0x08, 0xBF, 0xFF, 0, 0, 0, 0, 255, 0}).status,
            ScsiStatus::kGood);
  d = disk.data_in;
  EXPECT_EQ(Get16(std::span(d), 0), d.size() - 2);
  EXPECT_EQ(d[10] & 0x04, 0x04);  // default: WCE
}

// One 8-byte entry follows the 8-byte header. LUN 5 uses the peripheral form, while 300 = 0x12C
// uses flat space: 0x40 | 0x01 = 0x41, then 0x2C. Sent to LUN 9, where no disk is, the list still
// names LUN 5.
TEST(ScsiDeviceLuns, ReportLunsEncodesTheLunForEveryAddressedLun) {
  TempImage image(kBlocks * 512);
  DiskHarness low(OpenDisk({5, image.path(), kBlocks}));
  ASSERT_EQ(low.Run(Cdb12(op::kReportLuns, 0, 64), {}, 1u << 30, 1, 9).status, ScsiStatus::kGood);
  EXPECT_EQ(low.data_in,
            (std::vector<std::uint8_t>{0, 0, 0, 8, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0}));
  DiskHarness high(OpenDisk({300, image.path(), kBlocks}));
  ASSERT_EQ(high.Run(Cdb12(op::kReportLuns, 0, 64), {}, 1u << 30, 1, 300).status,
            ScsiStatus::kGood);
  EXPECT_EQ(high.data_in[8], 0x41);
  EXPECT_EQ(high.data_in[9], 0x2C);
}

// The disk is LUN 0 and every command here goes to LUN 3. INQUIRY still answers GOOD with 0x7F
// (qualifier 3, type 0x1F), other commands fail and move no data, and REQUEST SENSE returns 18
// bytes of fixed sense with ASC 0x25 in byte 12.
TEST(ScsiDeviceLuns, AnotherLunHasNoDeviceBehindIt) {
  TempImage image(kBlocks * 512);
  DiskHarness disk(OpenDisk({0, image.path(), kBlocks}));
  const auto inquiry = Inquiry(disk, false, 0, 3);
  EXPECT_EQ(inquiry[0], 0x7F);
  ScsiResponse r = disk.Run({op::kTestUnitReady, 0, 0, 0, 0, 0}, {}, 0, 1, 3);
  EXPECT_EQ(r.status, ScsiStatus::kCheckCondition);
  EXPECT_EQ(SenseCode(r), asc::kLogicalUnitNotSupported);
  r = disk.Run(Cdb10(op::kRead10, 0, 1), {}, 512, 1, 3);
  EXPECT_EQ(SenseCode(r), asc::kLogicalUnitNotSupported);
  EXPECT_TRUE(disk.data_in.empty());
  r = disk.Run({op::kRequestSense, 0, 0, 0, 252, 0}, {}, 252, 1, 3);
  EXPECT_EQ(r.status, ScsiStatus::kGood);
  ASSERT_EQ(disk.data_in.size(), 18u);
  EXPECT_EQ(disk.data_in[12], 0x25);
}

// message returns the runtime_error text, or "no error" if the disk opens. 4096 sectors are 2 MiB
// against a 1 MiB image, while 2048 * 512 = 1,048,576 bytes fits exactly.
TEST(ScsiDeviceOpen, RefusesBadSettingsNamingThem) {
  TempImage image(1048576);
  auto message = [](const DiskOptions& options) {
    try {
      OpenDisk(options);
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message({0, image.path(), 4096}),
            "capacity 4096 sectors is larger than the image (1048576 bytes)");
  EXPECT_THAT(message({0, image.path(), 0}), HasSubstr("capacity 0 sectors"));
  EXPECT_EQ(message({0, "/nonexistent/x.img", 8}),
            "image /nonexistent/x.img cannot be opened: No such file or directory");
  EXPECT_THAT(message({0, "/tmp", 8}), HasSubstr("image /tmp cannot be"));
  // 16384 is 1 << 14, one past what the 14-bit flat space LUN can hold.
  EXPECT_THAT(message({16384, image.path(), 8}), HasSubstr("lun 16384"));
  EXPECT_EQ(message({0, image.path(), 2048}), "no error");
}

// --- unit attentions ---

class ScsiDeviceAttention : public ::testing::Test {
 protected:
  // Opcode 0 is TEST UNIT READY, sent to LUN 0 with an expected length of 0.
  ScsiResponse Tur(NexusId nexus) { return disk_.Run({0, 0, 0, 0, 0, 0}, {}, 0, nexus); }
  static bool IsResetAttention(const ScsiResponse& r) {
    return r.status == ScsiStatus::kCheckCondition && SenseKey(r) == sense_key::kUnitAttention &&
           SenseCode(r) == asc::kPowerOnOrReset;
  }
  // Declared before disk_, the image exists when the disk opens it and outlives the disk.
  TempImage image_{kBlocks * 512};
  DiskHarness disk_{OpenDisk({0, image_.path(), kBlocks})};
};

// Logging in queues one reset attention per nexus. The first command takes it instead of running
// (a READ moves no data), later commands succeed, and a fresh login queues it again.
TEST_F(ScsiDeviceAttention, ReportedOncePerNewNexus) {
  disk_.lun().NexusLoggedIn(1, "iqn.test,i,0x1");
  disk_.lun().NexusLoggedIn(2, "iqn.test,i,0x2");
  EXPECT_TRUE(IsResetAttention(Tur(1)));
  EXPECT_EQ(Tur(1).status, ScsiStatus::kGood);
  EXPECT_TRUE(IsResetAttention(disk_.Run(Cdb10(op::kRead10, 0, 1), {}, 512, 2)));
  EXPECT_TRUE(disk_.data_in.empty());
  EXPECT_EQ(Tur(2).status, ScsiStatus::kGood);
  disk_.lun().NexusLoggedOut(1);
  disk_.lun().NexusLoggedIn(1, "iqn.test,i,0x1");
  EXPECT_TRUE(IsResetAttention(Tur(1)));
}

// INQUIRY and REPORT LUNS run with the attention still pending. REQUEST SENSE returns it (ASC
// 0x29) and clears it, so the next REQUEST SENSE finds NO SENSE.
TEST_F(ScsiDeviceAttention, InquiryAndReportLunsPassItRequestSenseReportsAndClearsIt) {
  disk_.lun().NexusLoggedIn(1, "iqn.test,i,0x1");
  EXPECT_EQ(disk_.Run({op::kInquiry, 0, 0, 0, 96, 0}).status, ScsiStatus::kGood);
  EXPECT_EQ(disk_.Run(Cdb12(op::kReportLuns, 0, 64)).status, ScsiStatus::kGood);
  ASSERT_EQ(disk_.Run({op::kRequestSense, 0, 0, 0, 252, 0}).status, ScsiStatus::kGood);
  ASSERT_EQ(disk_.data_in.size(), 18u);
  EXPECT_EQ(disk_.data_in[2], sense_key::kUnitAttention);
  EXPECT_EQ(disk_.data_in[12], 0x29);
  EXPECT_EQ(Tur(1).status, ScsiStatus::kGood);
  ASSERT_EQ(disk_.Run({op::kRequestSense, 0, 0, 0, 252, 0}).status, ScsiStatus::kGood);
  EXPECT_EQ(disk_.data_in[2], sense_key::kNoSense);
  EXPECT_EQ(disk_.data_in[12], 0);
}

// One command per nexus uses up its login attention, so any attention after Reset comes from the
// reset alone.
TEST_F(ScsiDeviceAttention, ResetRaisesItForEveryNexusTheResettingOneIncluded) {
  for (NexusId n : {1, 2, 3}) {
    disk_.lun().NexusLoggedIn(n, "iqn.test,i,0x" + std::to_string(n));
    Tur(n);
  }
  disk_.lun().Reset(2);
  EXPECT_TRUE(IsResetAttention(Tur(1)));
  EXPECT_TRUE(IsResetAttention(Tur(2)));
  EXPECT_EQ(Tur(2).status, ScsiStatus::kGood);
  EXPECT_TRUE(IsResetAttention(Tur(3)));
  EXPECT_EQ(Tur(3).status, ScsiStatus::kGood);
  // Two resets before the nexus looks: it hears about it once.
  disk_.lun().Reset(2);
  disk_.lun().Reset(2);
  EXPECT_TRUE(IsResetAttention(Tur(1)));
  EXPECT_EQ(Tur(1).status, ScsiStatus::kGood);
}

}  // namespace
}  // namespace vandelor::iscsi::scsi::testing

namespace vandelor::iscsi::scsi::testing {
namespace {

// MODE SELECT takes back what MODE SENSE reports, and the control page's SWP bit, which
// write-protects the medium; any other change is refused, pointing at the byte.
class ScsiDeviceModeSelect : public ::testing::Test {
 protected:
  // Each nexus's TEST UNIT READY uses up its login attention, so later attentions can only come
  // from MODE SELECT.
  ScsiDeviceModeSelect() {
    disk_.lun().NexusLoggedIn(1, "iqn.test,i,0x1");
    disk_.lun().NexusLoggedIn(2, "iqn.test,i,0x2");
    disk_.Run({0, 0, 0, 0, 0, 0}, {}, 0, 1);
    disk_.Run({0, 0, 0, 0, 0, 0}, {}, 0, 2);
  }
  // The current values of every page as MODE SENSE(10) gives them, ready to send back.
  std::vector<std::uint8_t> CurrentPages() {
    // Asks for the current values of all pages, block descriptor included, with a 4096-byte
    // allocation length in bytes 7-8.
    EXPECT_EQ(disk_.Run({op::kModeSense10, 0, 0x3F, 0, 0, 0, 0, 0x10, 0, 0}).status,
              ScsiStatus::kGood);
    std::vector<std::uint8_t> list = disk_.data_in;
    list[0] = list[1] = 0;  // mode data length is reserved in MODE SELECT
    list[3] = 0;            // and so is the device-specific parameter
    return list;
  }
  // Sets PF in byte 1 and uses the list size as both the parameter list length and the expected
  // length, always from nexus 1.
  ScsiResponse Select(const std::vector<std::uint8_t>& list) {
    std::vector<std::uint8_t> cdb = {op::kModeSelect10, 0x10, 0, 0, 0, 0, 0, 0, 0, 0};
    Put16(&cdb[7], static_cast<std::uint32_t>(list.size()));
    return disk_.Run(cdb, list, static_cast<std::uint32_t>(list.size()), 1);
  }
  // Pages start after the 8-byte header and the descriptor length in bytes 6-7. The walk steps by
  // 2 plus each page's length byte until it reaches page code 0x0A, and returns list.size() with a
  // failed expectation if that page is absent.
  std::size_t ControlPageAt(const std::vector<std::uint8_t>& list) {
    std::size_t at = 8 + Get16(std::span(list), 6);
    while (at < list.size() && (list[at] & 0x3F) != 0x0A) at += 2 + list[at + 1];
    EXPECT_LT(at, list.size());
    return at;
  }
  ScsiResponse Write(NexusId nexus) {
    return disk_.Run(Cdb10(op::kWrite10, 0, 1), block_, 512, nexus);
  }

  TempImage image_{kBlocks * 512};
  DiskHarness disk_{OpenDisk({0, image_.path(), kBlocks})};
  std::vector<std::uint8_t> block_ = std::vector<std::uint8_t>(512, 0x5A);
};

TEST_F(ScsiDeviceModeSelect, CurrentValuesAreTakenBackUnchanged) {
  EXPECT_EQ(Select(CurrentPages()).status, ScsiStatus::kGood);
  EXPECT_EQ(disk_.Run({0, 0, 0, 0, 0, 0}, {}, 0, 2).status, ScsiStatus::kGood)
      << "nothing changed, nobody is told";
}

TEST_F(ScsiDeviceModeSelect, SoftwareWriteProtectRefusesWritesUntilCleared) {
  std::vector<std::uint8_t> list = CurrentPages();
  const std::size_t control = ControlPageAt(list);
  // Byte 4 bit 0x08 of the control page is SWP.
  list[control + 4] |= 0x08;
  ASSERT_EQ(Select(list).status, ScsiStatus::kGood);
  const ScsiResponse refused = Write(1);
  EXPECT_EQ(SenseKey(refused), sense_key::kDataProtect);
  EXPECT_EQ(SenseCode(refused), asc::kWriteProtected);
  EXPECT_EQ(disk_.Run(Cdb10(op::kRead10, 0, 1), {}, 512, 1).status, ScsiStatus::kGood);
  // The other nexus hears that the mode parameters changed, then finds the medium protected.
  const ScsiResponse told = Write(2);
  // Nexus 2's first write gets the attention instead of running, and its second write meets the
  // protection.
  EXPECT_EQ(SenseCode(told), asc::kModeParametersChanged);
  EXPECT_EQ(SenseKey(Write(2)), sense_key::kDataProtect);
  ASSERT_EQ(disk_.Run({op::kModeSense6, 0, 0x0A, 0, 255, 0}, {}, 255, 1).status, ScsiStatus::kGood);
  EXPECT_EQ(disk_.data_in[2] & 0x80, 0x80);  // WP in the header
  // Sending the same list with SWP cleared lifts the protection.
  list[control + 4] &= static_cast<std::uint8_t>(~0x08);
  ASSERT_EQ(Select(list).status, ScsiStatus::kGood);
  EXPECT_EQ(Write(1).status, ScsiStatus::kGood);
}

// The caching page follows the header and the descriptor. Each case changes one byte, and the
// field pointer in sense bytes 16-17 must name that byte. The final write shows that no refused
// list changed anything.
TEST_F(ScsiDeviceModeSelect, OtherChangesAreRefusedAtTheirByte) {
  const std::vector<std::uint8_t> good = CurrentPages();
  const std::size_t caching = 8 + Get16(std::span(good), 6);
  ASSERT_EQ(good[caching] & 0x3F, 0x08);
  struct Bad {
    const char* what;
    std::size_t byte;
    std::uint8_t value;
    std::size_t pointer;
  };
  // 0x10 replaces the length 0x12 of a 20-byte page, and 0x48 adds SPF 0x40 to page 0x08. Byte 13
  // starts the descriptor's block length, turning 0x000200 into 0x040200.
  const Bad cases[] = {
      {"write cache off", caching + 2, 0x00, caching + 2},
      {"page length", caching + 1, 0x10, caching + 1},
      {"unknown page", caching, 0x19, caching},
      {"subpage format", caching, 0x48, caching},
      {"block length", 8 + 5, 0x04, 8 + 5},
  };
  for (const Bad& bad : cases) {
    std::vector<std::uint8_t> list = good;
    list[bad.byte] = bad.value;
    const ScsiResponse r = Select(list);
    EXPECT_EQ(SenseCode(r), asc::kInvalidFieldInParameterList) << bad.what;
    EXPECT_EQ(Get16(std::span(r.sense), 16), bad.pointer) << bad.what;
  }
  EXPECT_EQ(Write(1).status, ScsiStatus::kGood);
}

// The reply is only a header echoing the request's flags byte with a zero list length: 4 bytes for
// the 10-byte CDB and 8 for the 12-byte one.
TEST(ScsiDeviceDefects, ReadDefectDataListsNone) {
  TempImage image(kBlocks * 512);
  DiskHarness disk(OpenDisk({0, image.path(), kBlocks}));
  ASSERT_EQ(disk.Run({op::kReadDefectData10, 0, 0x1D, 0, 0, 0, 0, 0, 64, 0}).status,
            ScsiStatus::kGood);
  EXPECT_EQ(disk.data_in, (std::vector<std::uint8_t>{0, 0x1D, 0, 0}));
  ASSERT_EQ(disk.Run({op::kReadDefectData12, 0x0C, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0}).status,
            ScsiStatus::kGood);
  EXPECT_EQ(disk.data_in, (std::vector<std::uint8_t>{0, 0x0C, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace vandelor::iscsi::scsi::testing
