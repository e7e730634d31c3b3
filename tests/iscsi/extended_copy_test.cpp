// EXTENDED COPY (LID1) and RECEIVE COPY RESULTS against a disk over a real image file: what a
// list is refused for and with which sense, what a copy leaves on the medium, and what the
// copy manager holds and reports afterwards.
#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "iscsi/scsi/extended_copy.h"
#include "iscsi/scsi/reservations.h"
#include "tests/bounded_wait.h"
#include "tests/iscsi/scsi_disk_fixture.h"

namespace vandelor::iscsi::scsi::testing {
namespace {

// More than two of the buffered copy's 1 MiB chunks.
constexpr std::uint64_t kBlocks = 6144;
// Service actions for RECEIVE COPY RESULTS, placed in CDB byte 1 by ResultsCdb. OPERATING
// PARAMETERS belongs to no list, so the tests ask for it under list identifier 0.
constexpr std::uint8_t kCopyStatus = 0x00;
constexpr std::uint8_t kReceiveData = 0x01;
constexpr std::uint8_t kOperatingParameters = 0x03;
constexpr std::uint8_t kFailedSegmentDetails = 0x04;

// The real image underneath, with the copy either left to it (copy_file_range) or done through
// this object's reads and writes; writes can fail, and reads can wait for the test.
class TestImage final : public BlockImage {
 public:
  // The copy path is fixed at construction, so a fixture picks kernel or buffered copying once for
  // every test it runs.
  TestImage(const std::string& path, bool kernel_copy)
      : real_(OpenBlockImage(path)), kernel_copy_(kernel_copy) {}

  std::uint64_t SizeBytes() const override { return real_->SizeBytes(); }
  const std::string& Identity() const override { return real_->Identity(); }
  std::uint32_t AllocationUnit() const override { return real_->AllocationUnit(); }
  // Tests set read_only before handing the image to MakeDisk; AWriteProtectedImageRefusesTheCopy
  // expects DATA PROTECT from it.
  bool ReadOnly() const override { return read_only; }
  int ReadAt(std::span<std::uint8_t> b, std::uint64_t o) override {
    // The hook runs on whichever thread does the read, before the read starts.
    // AListIdentifierInUseIsRefusedWhileItsCopyRuns uses it to hold the first copy while it is
    // still running.
    if (before_read) before_read();
    return real_->ReadAt(b, o);
  }
  int WriteAt(std::span<const std::uint8_t> b, std::uint64_t o) override {
    // writes is counted before write_error is checked, so failed attempts count too. The
    // kernel-copy test expects 0, which shows no data passed through WriteAt.
    ++writes;
    // A nonzero write_error is returned in place of the write, so the medium under the destination
    // stays as it was.
    return write_error ? write_error : real_->WriteAt(b, o);
  }
  int Sync() override { return real_->Sync(); }
  int Deallocate(std::uint64_t o, std::uint64_t l) override { return real_->Deallocate(o, l); }
  bool Extent(std::uint64_t o, std::uint64_t l, bool& a, std::uint64_t& e) override {
    return real_->Extent(o, l, a, e);
  }
  void Prefetch(std::uint64_t o, std::uint64_t l) override { real_->Prefetch(o, l); }
  int Copy(std::uint64_t from, std::uint64_t to, std::uint64_t length,
           std::uint64_t& done) override {
    return kernel_copy_ ? real_->Copy(from, to, length, done)
                        : BlockImage::Copy(from, to, length, done);
  }

  bool read_only = false;
  int write_error = 0;
  int writes = 0;
  std::function<void()> before_read;

 private:
  std::unique_ptr<BlockImage> real_;
  const bool kernel_copy_;
};

// The 16-byte EXTENDED COPY CDB has the opcode in byte 0 and the parameter list length in bytes
// 10–13. Byte 1 is left zero.
std::vector<std::uint8_t> XcopyCdb(std::uint32_t length) {
  std::vector<std::uint8_t> c(16, 0);
  c[0] = op::kExtendedCopy;
  Put32(&c[10], length);
  return c;
}

// The 1024-byte default allocation is larger than any page these tests read, so the size of the
// returned data is the length the device chose.
std::vector<std::uint8_t> ResultsCdb(std::uint8_t action, std::uint8_t list_id,
                                     std::uint32_t allocation = 1024) {
  std::vector<std::uint8_t> c(16, 0);
  c[0] = op::kReceiveCopyResults;
  c[1] = action;
  c[2] = list_id;
  Put32(&c[10], allocation);
  return c;
}

// Fields are in aggregate-initialisation order. For example, Seg{0, 64, 8} copies 8 blocks from
// LBA 0 to LBA 64, and both CSCD indexes are 0, the first CSCD in the list.
struct Seg {
  std::uint64_t source_lba = 0;
  std::uint64_t destination_lba = 0;
  std::uint16_t blocks = 0;
  std::uint16_t source = 0;
  std::uint16_t destination = 0;
};

class ExtendedCopyTest : public ::testing::Test {
 protected:
  explicit ExtendedCopyTest(bool kernel_copy = true, std::uint64_t blocks = kBlocks)
      : image_(blocks * 512) {
    auto image = std::make_unique<TestImage>(image_.path(), kernel_copy);
    test_image_ = image.get();
    disk_ = std::make_unique<DiskHarness>(MakeDisk({0, image_.path(), blocks}, std::move(image)));
    disk_->lun().NexusLoggedIn(1, "iqn.test,i,0x1");
    disk_->lun().NexusLoggedIn(2, "iqn.test,i,0x2");
    // The all-zero CDB is TEST UNIT READY. Each nexus has its own power-on unit attention, and it
    // would otherwise answer that nexus's first real command.
    Run(1, {0, 0, 0, 0, 0, 0});  // the power-on unit attentions
    Run(2, {0, 0, 0, 0, 0, 0});
    // The copy target is named as an initiator finds it: the first designator of the
    // Device Identification page.
    const ScsiResponse r = Run(1, {op::kInquiry, 0x01, 0x83, 0x00, 0xFF, 0x00});
    EXPECT_EQ(r.status, ScsiStatus::kGood);
    const auto& page = disk_->data_in;
    // This keeps the whole first designator: its 4-byte header at page bytes 4–7 (byte 7 is its
    // length) plus that many bytes. A 16-byte designator gives bytes 4 through 23.
    designator_.assign(page.begin() + 4, page.begin() + 8 + page[7]);
  }

  ScsiResponse Run(NexusId nexus, const std::vector<std::uint8_t>& cdb,
                   std::span<const std::uint8_t> data = {}) {
    // Without data out, 1 MiB is expected so any data-in fits. With data, the expected length is
    // the list's size, so a CDB length cut shorter than the list differs from what is sent.
    return disk_->Run(cdb, data, data.empty() ? 1u << 20 : static_cast<std::uint32_t>(data.size()),
                      nexus);
  }
  ScsiResponse Copy(const std::vector<std::uint8_t>& list, NexusId nexus = 1) {
    return Run(nexus, XcopyCdb(static_cast<std::uint32_t>(list.size())), list);
  }
  std::vector<std::uint8_t> Results(std::uint8_t action, std::uint8_t list_id,
                                    ScsiStatus expected = ScsiStatus::kGood, NexusId nexus = 1) {
    // Results checks only the status and hands back the data the harness kept from this command.
    EXPECT_EQ(Run(nexus, ResultsCdb(action, list_id)).status, expected);
    return disk_->data_in;
  }

  // An identification CSCD descriptor for this unit (block device, 512-byte blocks).
  std::vector<std::uint8_t> Cscd() const {
    // Layout of the 32-byte identification CSCD: type code at byte 0, designator from byte 4,
    // block length in bytes 29–31. Setting the middle byte to 0x02 makes 0x000200, which is 512.
    std::vector<std::uint8_t> d(32, 0);
    d[0] = xcopy::kIdentificationCscd;
    std::copy(designator_.begin(), designator_.end(), d.begin() + 4);
    d[30] = 0x02;  // 512
    return d;
  }
  static std::vector<std::uint8_t> Segment(const Seg& s) {
    // The descriptor length 0x18 (24) counts the bytes after byte 3, so 4 + 24 = 28. Field
    // offsets: source and destination CSCD indexes at 4 and 6, block count at 10, LBAs at 12 and
    // 20. AbortedCase field pointers name these offsets.
    std::vector<std::uint8_t> d(28, 0);
    d[0] = xcopy::kBlockToBlockSegment;
    Put16(&d[2], 0x18);
    Put16(&d[4], s.source);
    Put16(&d[6], s.destination);
    Put16(&d[10], s.blocks);
    Put64(&d[12], s.source_lba);
    Put64(&d[20], s.destination_lba);
    return d;
  }
  std::vector<std::uint8_t> List(std::size_t cscds, const std::vector<Seg>& segments,
                                 std::uint8_t list_id = 1, std::uint8_t usage = 0) const {
    // The 16-byte header holds the list id (byte 0), the usage (byte 1), the CSCD list length
    // (bytes 2–3), the segment list length (bytes 8–11) and the inline data length (bytes 12–15,
    // left zero). CSCDs follow from byte 16; with one CSCD the first segment starts at byte 48.
    std::vector<std::uint8_t> list(16, 0);
    list[0] = list_id;
    // Usage sits in bits 3–4 of byte 1. The tests treat usage 0 as held for RECEIVE COPY RESULTS,
    // and 2 and 3 as not held.
    list[1] = static_cast<std::uint8_t>(usage << 3);
    for (std::size_t i = 0; i < cscds; ++i) {
      const auto d = Cscd();
      list.insert(list.end(), d.begin(), d.end());
    }
    for (const Seg& s : segments) {
      const auto d = Segment(s);
      list.insert(list.end(), d.begin(), d.end());
    }
    // Both lengths come from the counts, so they match what was appended. Cases that need a
    // mismatch change them afterwards.
    Put16(&list[2], static_cast<std::uint32_t>(32 * cscds));
    Put32(&list[8], static_cast<std::uint32_t>(28 * segments.size()));
    return list;
  }

  std::vector<std::uint8_t> Blocks(std::uint64_t lba, std::uint64_t count) const {
    // Reads the file directly, not through the disk, so the check does not depend on the disk's
    // read path.
    return image_.ReadBack(lba * 512, static_cast<std::size_t>(count * 512));
  }
  // Block i of the image holds its number throughout, so every block is told apart; returns
  // the image's contents.
  std::vector<std::uint8_t> FillNumbered() const {
    // Each 2-byte pair holds the block number, low byte first. Block 300 repeats 0x2C, 0x01. The
    // size is kBlocks, not the fixture's block count, so this suits only kBlocks-sized fixtures.
    std::vector<std::uint8_t> bytes(kBlocks * 512);
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
      bytes[i] = static_cast<std::uint8_t>(i / 512);
      bytes[i + 1] = static_cast<std::uint8_t>(i / 512 >> 8);
    }
    // Writes go straight to the file through a separate descriptor, bypassing the disk under test.
    const int fd = ::open(image_.path().c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    return bytes;
  }

  TempImage image_;
  TestImage* test_image_ = nullptr;
  std::unique_ptr<DiskHarness> disk_;
  std::vector<std::uint8_t> designator_;
};

// --- what a copy leaves on the medium ---

struct LandCase {
  const char* name;
  bool kernel_copy;
  std::vector<Seg> segments;
};

class CopyLands : public ExtendedCopyTest, public ::testing::WithParamInterface<LandCase> {
 protected:
  CopyLands() : ExtendedCopyTest(GetParam().kernel_copy) {}
};

// The medium after the segments, worked out on a copy of the image: each segment sees what
// the earlier ones wrote, and within a segment the source is read as it was (as memmove).
TEST_P(CopyLands, EachSegmentMovesItsBlocksInOrder) {
  std::vector<std::uint8_t> expected = FillNumbered();
  for (const Seg& s : GetParam().segments) {
    // memmove gives the reference result for overlapping ranges: each segment reads its source as
    // it stood before that segment wrote.
    std::memmove(&expected[s.destination_lba * 512], &expected[s.source_lba * 512],
                 std::size_t{s.blocks} * 512);
  }
  const ScsiResponse r = Copy(List(1, GetParam().segments));
  ASSERT_EQ(r.status, ScsiStatus::kGood) << std::hex << SenseCode(r);
  const auto medium = Blocks(0, kBlocks);
  // The offset of the first differing byte, divided by 512, names the block in the failure
  // message.
  const auto differ = std::mismatch(medium.begin(), medium.end(), expected.begin());
  EXPECT_EQ(differ.first, medium.end())
      << "block " << (differ.first - medium.begin()) / 512 << " differs";
}

// 64 blocks from 0 to 128; the ranges do not overlap because 0 + 64 ≤ 128.
const Seg kApart{0, 128, 64};
const Seg kChained{128, 200, 8};  // after kApart: copies what the first segment wrote
// Zero blocks should leave the medium exactly as filled. It runs only with the kernel copy.
const Seg kNoBlocks{0, 128, 0};
// Spanning several chunks of the buffered copy, the destination starting inside the source
// and the other way round.
const Seg kOverlapForward{10, 1500, 4000};
// Blocks 10–4009 against 1500–5499. 4000 blocks are 2,048,000 bytes, so the buffered copy enters a
// second 1 MiB chunk, and both ranges stay below kBlocks (6144).
const Seg kOverlapBackward{1500, 10, 4000};

// Each instance is named by its name field, so a failure names the copy path and the segments.
INSTANTIATE_TEST_SUITE_P(
    Segments, CopyLands,
    ::testing::Values(LandCase{"KernelApart", true, {kApart}},
                      LandCase{"KernelOverlapForward", true, {kOverlapForward}},
                      LandCase{"KernelOverlapBackward", true, {kOverlapBackward}},
                      LandCase{"KernelChained", true, {kApart, kChained}},
                      LandCase{"KernelNoBlocks", true, {kNoBlocks}},
                      LandCase{"BufferedApart", false, {kApart}},
                      LandCase{"BufferedOverlapForward", false, {kOverlapForward}},
                      LandCase{"BufferedOverlapBackward", false, {kOverlapBackward}},
                      LandCase{"BufferedChained", false, {kApart, kChained}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ExtendedCopyTest, AFileImageCopiesInTheKernelNotThroughTheDevicesWrites) {
  FillNumbered();
  ASSERT_EQ(Copy(List(1, {kApart})).status, ScsiStatus::kGood);
  // No writes through the device means the data never passed through WriteAt.
  EXPECT_EQ(test_image_->writes, 0);
  EXPECT_EQ(Blocks(128, 64), Blocks(0, 64));
}

TEST_F(ExtendedCopyTest, AnEmptyParameterListIsNoError) {
  // A parameter list length of 0, with no data sent, must complete with GOOD.
  EXPECT_EQ(Run(1, XcopyCdb(0)).status, ScsiStatus::kGood);
}

// --- lists refused before anything is copied: ILLEGAL REQUEST ---

struct RefusedCase {
  const char* name;
  std::size_t cscds;
  std::size_t segments;
  std::function<void(std::vector<std::uint8_t>&)> change;
  std::uint16_t code;
  int field;  // byte of the parameter list the field pointer names; -1: none
  // When bit is 0 or more, the sense-key-specific bytes also set BPV and carry this bit number.
  int bit = -1;
  std::uint32_t cut = 0;  // bytes the CDB's parameter list length leaves off the list
};

class RefusedList : public ExtendedCopyTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedList, IsAnsweredExactlyAndCopiesNothing) {
  const RefusedCase& c = GetParam();
  // Blocks 0–7 are the source of every segment here. Destination blocks 64–71 must still be zero
  // at the end, proving nothing was copied.
  image_.Fill(0, 8 * 512, 0xAA);
  auto list = List(c.cscds, std::vector<Seg>(c.segments, Seg{0, 64, 8}));
  if (c.change) c.change(list);
  const ScsiResponse r = Run(1, XcopyCdb(static_cast<std::uint32_t>(list.size()) - c.cut), list);
  ASSERT_EQ(r.status, ScsiStatus::kCheckCondition);
  EXPECT_EQ(SenseKey(r), sense_key::kIllegalRequest);
  EXPECT_EQ(SenseCode(r), c.code) << std::hex << SenseCode(r);
  if (c.field >= 0) {
    // SKSV is 0x80, and C/D (0x40) is clear because the field is in the list, not the CDB. BPV
    // (0x08) plus the bit number is added when a bit is named: ReservedListIdUsage gives 0x80 |
    // 0x08 | 4 = 0x8C. The field pointer is in bytes 16–17.
    EXPECT_EQ(r.sense[15], 0x80 | (c.bit >= 0 ? 0x08 | c.bit : 0));  // SKSV, in the list
    EXPECT_EQ(Get16(std::span(r.sense), 16), c.field);
  } else {
    EXPECT_EQ(r.sense[15], 0);
  }
  EXPECT_EQ(Blocks(64, 8), std::vector<std::uint8_t>(8 * 512, 0));
}

// Offsets count from the list start: 16 is the first CSCD, 16 + 29 its block length, 48 the first
// segment with one CSCD, 50 that segment's descriptor length. A CSCD list length of 48 is not a
// multiple of 32, and a segment length of 27 is not a multiple of 28. ReservedListIdUsage's 0x08
// is usage 1; its bit pointer is 4, the top of bits 3–4.
INSTANTIATE_TEST_SUITE_P(
    Lists, RefusedList,
    ::testing::Values(
        RefusedCase{"CutShortByTheCdb", 1, 1, nullptr, asc::kParameterListLengthError, -1, -1, 1},
        RefusedCase{"ShorterThanTheHeader", 0, 0, [](auto& l) { l.resize(15); },
                    asc::kParameterListLengthError, -1},
        RefusedCase{"ReservedListIdUsage", 1, 1, [](auto& l) { l[1] = 0x08; },
                    asc::kInvalidFieldInParameterList, 1, 4},
        RefusedCase{"InlineData", 1, 1,
                    [](auto& l) {
                      // The inline data length is set to 4 and 4 bytes are appended, so the
                      // lengths agree and only the field itself is refused.
                      Put32(&l[12], 4);
                      l.resize(l.size() + 4, 0);
                    },
                    asc::kInvalidFieldInParameterList, 12},
        // The total length is checked before the count of segments.
        RefusedCase{"DescriptorsLongerThanAdvertised", 1, 40, nullptr,
                    asc::kParameterListLengthError, -1},
        RefusedCase{"OneCscdTooMany", xcopy::kMaxCscdDescriptors + 1, 1, nullptr,
                    asc::kTooManyTargetDescriptors, -1},
        RefusedCase{"OneSegmentTooMany", 1, xcopy::kMaxSegmentDescriptors + 1, nullptr,
                    asc::kTooManySegmentDescriptors, -1},
        RefusedCase{"FibreChannelCscd", 1, 1, [](auto& l) { l[16] = 0xE0; },
                    asc::kUnsupportedTargetDescriptorType, 16},
        RefusedCase{"CscdCutShortByItsListLength", 2, 1, [](auto& l) { Put16(&l[2], 48); },
                    asc::kInvalidFieldInParameterList, 2},
        RefusedCase{"CscdOfAnotherBlockLength", 1, 1, [](auto& l) { l[16 + 30] = 0x10; },
                    asc::kInvalidFieldInParameterList, 16 + 29},
        RefusedCase{"StreamToStreamSegment", 1, 1, [](auto& l) { l[48] = 0x03; },
                    asc::kUnsupportedSegmentDescriptorType, 48},
        RefusedCase{"SegmentOfTheWrongLength", 1, 1, [](auto& l) { Put16(&l[50], 0x14); },
                    asc::kInvalidFieldInParameterList, 50},
        RefusedCase{"SegmentCutShortByItsListLength", 1, 1, [](auto& l) { Put32(&l[8], 27); },
                    asc::kInvalidFieldInParameterList, 8}),
    [](const auto& p) { return std::string(p.param.name); });

// --- segments that cannot be done: COPY ABORTED, after the earlier segments landed ---

struct AbortedCase {
  const char* name;
  std::size_t cscds;
  Seg failing;
  std::function<void(std::vector<std::uint8_t>&)> change;
  std::uint16_t code;
  int field;  // offset within the failing segment descriptor
};

class AbortedSegment : public ExtendedCopyTest,
                       public ::testing::WithParamInterface<AbortedCase> {};

TEST_P(AbortedSegment, NamesTheSegmentAndItsFieldAndKeepsTheDetails) {
  const AbortedCase& c = GetParam();
  image_.Fill(0, 8 * 512, 0xAA);
  // The first segment always succeeds. The failing one comes second, so the sense information
  // bytes 8–11 carry segment index 1.
  auto list = List(c.cscds, {Seg{0, 64, 8}, c.failing});
  if (c.change) c.change(list);
  const ScsiResponse r = Copy(list);
  ASSERT_EQ(r.status, ScsiStatus::kCheckCondition);
  EXPECT_EQ(SenseKey(r), sense_key::kCopyAborted);
  EXPECT_EQ(SenseCode(r), c.code) << std::hex << SenseCode(r);
  EXPECT_EQ(Get32(std::span(r.sense), 8), 1u);  // the second segment
  // SD (0x20) marks the field pointer as an offset within the failing segment descriptor, not
  // within the list.
  EXPECT_EQ(r.sense[15], 0x80 | 0x20);          // SKSV, SD: within the segment descriptor
  EXPECT_EQ(Get16(std::span(r.sense), 16), c.field);
  // The first segment landed, and the status says so.
  EXPECT_EQ(Blocks(64, 8), std::vector<std::uint8_t>(8 * 512, 0xAA));
  // Copy status layout: byte 4 is the status, bytes 5–6 the segments processed, byte 7 the
  // transfer count units, bytes 8–11 the count. One segment of 8 blocks is 4096 bytes.
  const auto status = Results(kCopyStatus, 1);
  ASSERT_EQ(status.size(), 12u);
  EXPECT_EQ(status[4], 0x02);  // completed with errors
  EXPECT_EQ(Get16(status, 5), 1);
  EXPECT_EQ(Get32(status, 8), 8u * 512);
  // The failed segment's details carry the same sense, once.
  const auto details = Results(kFailedSegmentDetails, 1);
  // The failed segment details are a 60-byte header followed by the sense data. Byte 56 is the
  // copy command status.
  ASSERT_EQ(details.size(), 60u + r.sense_length);
  EXPECT_EQ(details[56], 0x02);
  EXPECT_TRUE(std::equal(details.begin() + 60, details.end(), r.sense.begin()));
  // A second read returns only an empty 4-byte header, because the details are handed out once.
  EXPECT_EQ(Results(kFailedSegmentDetails, 1), std::vector<std::uint8_t>(4, 0));
}

// AnotherUnitsDesignator flips a byte inside the second CSCD's designator (48 + 4 onward), and the
// segment's source index 1 names it, so field 4. ATapeCscd sets the second CSCD's device type
// byte; the destination index names it, so field 6. In LbaBeyondAnyCapacity, ~0 − 1 plus 2 blocks
// wraps to 0 in 64 bits, so the source range must be refused even though the wrapped end is small.
INSTANTIATE_TEST_SUITE_P(
    Segments, AbortedSegment,
    ::testing::Values(AbortedCase{"DestinationIndexPastTheCscds", 1, Seg{0, 100, 1, 0, 1}, nullptr,
                                  asc::kUnreachableCopyTarget, 6},
                      AbortedCase{"AnotherUnitsDesignator", 2, Seg{0, 100, 1, 1, 0},
                                  [](auto& l) { l[48 + 15] ^= 0x01; }, asc::kUnreachableCopyTarget,
                                  4},
                      AbortedCase{"ATapeCscd", 2, Seg{0, 100, 1, 0, 1},
                                  [](auto& l) { l[48 + 1] = 0x01; },
                                  asc::kIncorrectCopyTargetDeviceType, 6},
                      AbortedCase{"SourcePastTheEnd", 1, Seg{kBlocks - 4, 100, 8}, nullptr,
                                  asc::kNoAdditionalSense, 12},
                      AbortedCase{"DestinationPastTheEnd", 1, Seg{0, kBlocks - 1, 2}, nullptr,
                                  asc::kNoAdditionalSense, 20},
                      AbortedCase{"LbaBeyondAnyCapacity", 1, Seg{~0ull - 1, 0, 2}, nullptr,
                                  asc::kNoAdditionalSense, 12}),
    [](const auto& p) { return std::string(p.param.name); });

class BufferedCopy : public ExtendedCopyTest {
 protected:
  BufferedCopy() : ExtendedCopyTest(false) {}
};

// Each errno gets its own sense code: ENOSPC gives the space-allocation code and EIO the
// third-party device failure.
TEST_F(BufferedCopy, AFailedWriteAbortsWithTheBlocksThatDidNotLand) {
  const struct {
    int error;
    std::uint16_t code;
  } cases[] = {{ENOSPC, asc::kSpaceAllocationFailedWriteProtect},
               {EIO, asc::kThirdPartyDeviceFailure}};
  for (const auto& c : cases) {
    test_image_->write_error = c.error;
    const ScsiResponse r = Copy(List(1, {Seg{0, 64, 8}}));
    ASSERT_EQ(r.status, ScsiStatus::kCheckCondition);
    EXPECT_EQ(SenseKey(r), sense_key::kCopyAborted);
    EXPECT_EQ(SenseCode(r), c.code);
    EXPECT_EQ(r.sense[0] & 0x80, 0x80);  // VALID: the residual follows
    // The residual is 8: none of the segment's 8 blocks landed. Bytes 8–11 hold segment index 0.
    EXPECT_EQ(SenseInformation(r), 8u);
    EXPECT_EQ(Get32(std::span(r.sense), 8), 0u);
  }
}

// A second copy under a list identifier still running for the same nexus is refused; another
// nexus has identifiers of its own.
TEST_F(BufferedCopy, AListIdentifierInUseIsRefusedWhileItsCopyRuns) {
  std::mutex mutex;
  std::condition_variable changed;
  bool reading = false;
  bool release = false;
  // The hook holds the first copy's read thread inside its first read until release is set. This
  // keeps list identifier 7 in use while the second copy is sent.
  test_image_->before_read = [&] {
    std::unique_lock lock(mutex);
    reading = true;
    changed.notify_all();
    // Let go in the end even if the test never says so: a second copy that waited for this
    // one would otherwise wait for good.
    if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return release; })) {
      ADD_FAILURE() << "the first copy's read waited 30 s for the test to let it go";
    }
  };
  const auto list = List(1, {Seg{0, 64, 8}}, 7);
  const auto cdb = XcopyCdb(static_cast<std::uint32_t>(list.size()));
  // The first copy runs on its own thread through ExecuteAndWait, because Copy would block this
  // thread inside the held read.
  auto running = std::async(std::launch::async, [&] {
    ScsiRequest q;
    q.nexus = 1;
    q.cdb = cdb;
    q.expected_length = static_cast<std::uint32_t>(list.size());
    q.write = true;
    q.data_out = list;
    std::vector<std::uint8_t> d;
    return disk_->lun().ExecuteAndWait(q, d);
  });
  bool started = false;
  {
    std::unique_lock lock(mutex);
    // The second copy is sent only once the first is known to be reading. If that never happens,
    // again stays empty and the ASSERT below reports it.
    started = changed.wait_for(lock, std::chrono::seconds(10), [&] { return reading; });
  }
  const ScsiResponse again = started ? Copy(List(1, {Seg{8, 72, 8}}, 7)) : ScsiResponse{};
  {
    std::lock_guard lock(mutex);
    // release is set under the mutex before notifying, so the waiting predicate cannot miss it.
    release = true;
  }
  changed.notify_all();
  const ScsiResponse first =
      vandelor::testing::GetWithin(running, std::chrono::seconds(30), "the first copy");
  // Later copies in this test must not block, so the hook is cleared once the first copy has
  // returned.
  test_image_->before_read = nullptr;
  ASSERT_TRUE(started) << "the first copy did not start reading within 10 s";
  EXPECT_EQ(SenseKey(again), sense_key::kIllegalRequest);
  EXPECT_EQ(SenseCode(again), asc::kOperationInProgress);
  EXPECT_EQ(first.status, ScsiStatus::kGood);
  EXPECT_EQ(Copy(List(1, {Seg{8, 72, 8}}, 7), 2).status, ScsiStatus::kGood);
}

// --- what is held for RECEIVE COPY RESULTS ---

TEST_F(ExtendedCopyTest, OnlyHeldListsReportAndEachNexusSeesItsOwn) {
  const struct {
    std::uint8_t usage;
    bool held;
  } cases[] = {{0x0, true}, {0x2, false}, {0x3, false}};
  for (const auto& c : cases) {
    // Identifiers 0x10, 0x12 and 0x13 keep the three lists apart on the same nexus.
    const std::uint8_t id = static_cast<std::uint8_t>(0x10 + c.usage);
    ASSERT_EQ(Copy(List(1, {Seg{0, 64, 8}, Seg{8, 72, 4}}, id, c.usage)).status, ScsiStatus::kGood);
    if (!c.held) {
      Results(kCopyStatus, id, ScsiStatus::kCheckCondition);
      Results(kReceiveData, id, ScsiStatus::kCheckCondition);
      continue;
    }
    const auto status = Results(kCopyStatus, id);
    ASSERT_EQ(status.size(), 12u);
    // Bytes 0–3 hold the available data length: 12 − 4 = 8.
    EXPECT_EQ(Get32(status, 0), 8u);
    EXPECT_EQ(status[4], 0x01);  // completed without errors
    EXPECT_EQ(Get16(status, 5), 2);
    EXPECT_EQ(status[7], 0x00);  // bytes
    // Both segments together move 8 + 4 = 12 blocks, which is 6144 bytes.
    EXPECT_EQ(Get32(status, 8), 12u * 512);
    // Block-to-block segments produce no data for RECEIVE DATA, so only the empty 4-byte header
    // comes back.
    EXPECT_EQ(Results(kReceiveData, id), std::vector<std::uint8_t>(4, 0));
    EXPECT_EQ(Results(kFailedSegmentDetails, id), std::vector<std::uint8_t>(4, 0));
    // Another nexus has no copy under that identifier.
    const ScsiResponse other = Run(2, ResultsCdb(kCopyStatus, id));
    EXPECT_EQ(SenseCode(other), asc::kInvalidFieldInCdb);
    // The field pointer names CDB byte 2, the list identifier, which is unknown to nexus 2.
    EXPECT_EQ(Get16(std::span(other.sense), 16), 2);
  }
}

TEST_F(ExtendedCopyTest, AResetOrANewSessionForgetsHeldResults) {
  ASSERT_EQ(Copy(List(1, {Seg{0, 64, 8}}, 5)).status, ScsiStatus::kGood);
  Results(kCopyStatus, 5);
  disk_->lun().Reset(2);
  // The reset leaves a unit attention for nexus 1, which would otherwise answer the next RECEIVE
  // COPY RESULTS.
  Run(1, {0, 0, 0, 0, 0, 0});  // the reset's unit attention
  Results(kCopyStatus, 5, ScsiStatus::kCheckCondition);
  ASSERT_EQ(Copy(List(1, {Seg{0, 64, 8}}, 5)).status, ScsiStatus::kGood);
  disk_->lun().NexusLoggedOut(1);
  disk_->lun().NexusLoggedIn(1, "iqn.test,i,0x1");
  // The fresh login brings its own unit attention, cleared the same way.
  Run(1, {0, 0, 0, 0, 0, 0});
  Results(kCopyStatus, 5, ScsiStatus::kCheckCondition);
}

// What the VPD page and OPERATING PARAMETERS advertise is what a list may hold: the most
// passes, one more is refused.
TEST_F(ExtendedCopyTest, AdvertisedLimitsAreTheOnesEnforced) {
  ASSERT_EQ(Run(1, {op::kInquiry, 0, 0, 0, 96, 0}).status, ScsiStatus::kGood);
  // Standard INQUIRY byte 5, bit 3 is 3PC: third-party copy is supported.
  EXPECT_EQ(disk_->data_in[5] & 0x08, 0x08);  // 3PC
  ASSERT_EQ(Run(1, {op::kInquiry, 1, 0x00, 0, 255, 0}).status, ScsiStatus::kGood);
  const auto& pages = disk_->data_in;
  // The supported VPD pages list, from byte 4 on, must include 0x8F.
  EXPECT_NE(std::find(pages.begin() + 4, pages.end(), 0x8F), pages.end());

  const auto params = Results(kOperatingParameters, 0);
  ASSERT_GE(params.size(), 46u);
  EXPECT_EQ(Get32(params, 0), params.size() - 4);
  const std::uint16_t max_cscds = Get16(params, 8);
  const std::uint16_t max_segments = Get16(params, 10);
  const std::uint32_t max_list = Get32(params, 12);
  const std::uint32_t max_segment_bytes = Get32(params, 16);
  EXPECT_EQ(Get32(params, 20), 0u);  // no inline data
  // Byte 43 counts the supported descriptor codes that follow: one segment type and one CSCD type.
  EXPECT_EQ(params[43], 2);
  EXPECT_EQ(params[44], xcopy::kBlockToBlockSegment);
  EXPECT_EQ(params[45], xcopy::kIdentificationCscd);

  // The VPD page says the same, in its parameter data and general copy operations
  // descriptors.
  ASSERT_EQ(Run(1, {op::kInquiry, 1, 0x8F, 0x04, 0x00, 0}).status, ScsiStatus::kGood);
  const auto& page = disk_->data_in;
  ASSERT_EQ(Get16(page, 2), page.size() - 4);
  bool parameter_data = false;
  bool general = false;
  bool commands = false;
  // Each descriptor is a 2-byte type and a 2-byte length followed by that many bytes, so the walk
  // steps 4 plus the length. Type 0x0001 lists the commands, 0x0004 the parameter data, 0x8001 the
  // general copy operations.
  for (std::size_t at = 4; at + 4 <= page.size(); at += 4 + Get16(page, at + 2)) {
    const std::uint16_t type = Get16(page, at);
    ASSERT_EQ(Get16(page, at + 2) % 4, 0) << type;
    if (type == 0x0001) {
      commands = true;
      EXPECT_EQ(page[at + 5], op::kExtendedCopy);
    } else if (type == 0x0004) {
      parameter_data = true;
      EXPECT_EQ(Get16(page, at + 8), max_cscds);
      EXPECT_EQ(Get16(page, at + 10), max_segments);
      EXPECT_EQ(Get32(page, at + 12), max_list);
    } else if (type == 0x8001) {
      general = true;
      EXPECT_EQ(Get32(page, at + 12), max_segment_bytes);
    }
  }
  EXPECT_TRUE(commands && parameter_data && general);

  // The most of both.
  EXPECT_EQ(Copy(List(max_cscds, std::vector<Seg>(max_segments, Seg{0, 64, 8}))).status,
            ScsiStatus::kGood);
  // The most descriptors of both kinds must also fit within the advertised list length.
  EXPECT_LE(32u * max_cscds + 28u * max_segments, max_list);
  EXPECT_EQ(SenseCode(Copy(List(max_cscds + 1u, {Seg{0, 0, 1}}))), asc::kTooManyTargetDescriptors);
  EXPECT_EQ(SenseCode(Copy(List(1, std::vector<Seg>(max_segments + 1u, Seg{0, 0, 1})))),
            asc::kTooManySegmentDescriptors);
}

class LargeDisk : public ExtendedCopyTest {
 protected:
  // Two longest segments plus 2 blocks: the source (from 0) and the destination (ending at the
  // last block) stay apart with 2 blocks between them.
  static constexpr std::uint64_t kLargeBlocks = 2 * (xcopy::kMaxSegmentBytes / 512) + 2;
  LargeDisk() : ExtendedCopyTest(true, kLargeBlocks) {}
};

// The longest segment OPERATING PARAMETERS allows is copied; one block more is refused at
// the segment's block count before anything moves.
TEST_F(LargeDisk, TheLongestAdvertisedSegmentIsTheLongestTaken) {
  const auto params = Results(kOperatingParameters, 0);
  const auto longest = static_cast<std::uint16_t>(Get32(params, 16) / 512);
  // The last source block is marked, and finding the mark on the disk's last block shows the whole
  // segment moved.
  image_.Fill(std::uint64_t{longest - 1u} * 512, 512, 0xAA);
  const Seg most{0, kLargeBlocks - longest, longest};
  ASSERT_EQ(Copy(List(1, {most})).status, ScsiStatus::kGood);
  EXPECT_EQ(Blocks(kLargeBlocks - 1, 1), std::vector<std::uint8_t>(512, 0xAA));

  const ScsiResponse r = Copy(List(1, {Seg{0, 1, static_cast<std::uint16_t>(longest + 1)}}));
  EXPECT_EQ(SenseKey(r), sense_key::kIllegalRequest);
  EXPECT_EQ(SenseCode(r), asc::kInvalidFieldInParameterList);
  // 16 header bytes plus 32 for the CSCD plus 10 is the first segment's block count field.
  EXPECT_EQ(Get16(std::span(r.sense), 16), 16 + 32 + 10);
}

TEST_F(ExtendedCopyTest, AWriteProtectedImageRefusesTheCopy) {
  auto image = std::make_unique<TestImage>(image_.path(), true);
  image->read_only = true;
  // A second disk over the same file, with only the image marked read-only.
  DiskHarness protected_disk(MakeDisk({0, image_.path(), kBlocks}, std::move(image)));
  const auto list = List(1, {Seg{0, 64, 8}});
  const ScsiResponse r =
      protected_disk.Run(XcopyCdb(static_cast<std::uint32_t>(list.size())), list);
  EXPECT_EQ(SenseKey(r), sense_key::kDataProtect);
  EXPECT_EQ(SenseCode(r), asc::kWriteProtected);
}

// A WRITE EXCLUSIVE reservation of nexus 1 keeps nexus 2 from copying, as from writing.
TEST_F(ExtendedCopyTest, AnotherNexusReservationConflictsWithTheCopy) {
  const auto prout = [&](NexusId nexus, std::uint8_t action, std::uint8_t type, std::uint64_t key,
                         std::uint64_t action_key) {
    // PERSISTENT RESERVE OUT layout: service action in byte 1, type in byte 2, a 24-byte list
    // length in bytes 5–8. The list carries the reservation key (bytes 0–7) and the service action
    // key (bytes 8–15).
    std::vector<std::uint8_t> cdb(10, 0);
    cdb[0] = op::kPersistentReserveOut;
    cdb[1] = action;
    cdb[2] = type;
    Put32(&cdb[5], 24);
    std::vector<std::uint8_t> list(24, 0);
    Put64(&list[0], key);
    Put64(&list[8], action_key);
    return Run(nexus, cdb, list).status;
  };
  // Registering takes the new key from the service action key, so nexus 1 becomes 0xA. Reserving
  // then presents 0xA as its key.
  ASSERT_EQ(prout(1, prout::kRegister, 0, 0, 0xA), ScsiStatus::kGood);
  ASSERT_EQ(prout(1, prout::kReserve, pr_type::kWriteExclusive, 0xA, 0), ScsiStatus::kGood);
  image_.Fill(0, 8 * 512, 0xAA);
  EXPECT_EQ(Copy(List(1, {Seg{0, 64, 8}}), 2).status, ScsiStatus::kReservationConflict);
  // The refused copy left the destination zero; the reservation holder's copy below lands the 0xAA
  // blocks.
  EXPECT_EQ(Blocks(64, 8), std::vector<std::uint8_t>(8 * 512, 0));
  EXPECT_EQ(Copy(List(1, {Seg{0, 64, 8}}), 1).status, ScsiStatus::kGood);
  EXPECT_EQ(Blocks(64, 8), std::vector<std::uint8_t>(8 * 512, 0xAA));
}

}  // namespace
}  // namespace vandelor::iscsi::scsi::testing
