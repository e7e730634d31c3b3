// How the disk decodes CDBs: the status and sense each field combination earns, and what it
// reports about itself.
#include <set>

#include "tests/iscsi/scsi_disk_fixture.h"

namespace vandelor::iscsi::scsi::testing {
namespace {

constexpr std::uint64_t kBlocks = 16384;  // an 8 MiB image

struct CdbCase {
  const char* name;
  std::vector<std::uint8_t> cdb;
  std::size_t data_out = 0;  // bytes sent with the command
  ScsiStatus status;
  std::uint8_t key = 0;
  std::uint16_t code = 0;
  std::uint32_t wanted = 0;
};

void PrintTo(const CdbCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<std::uint8_t> With(std::vector<std::uint8_t> cdb, std::size_t index,
                               std::uint8_t value) {
  cdb[index] = value;
  return cdb;
}

constexpr auto kGood = ScsiStatus::kGood;
constexpr auto kCheck = ScsiStatus::kCheckCondition;
constexpr auto kIllegal = sense_key::kIllegalRequest;

const CdbCase kCases[] = {
    {"TestUnitReady", {0, 0, 0, 0, 0, 0}, 0, kGood},
    {"UnknownOpcode",
     {0x04, 0, 0, 0, 0, 0},
     0,
     kCheck,
     kIllegal,
     asc::kInvalidCommandOperationCode},
    {"ModeSelectSaveRefused",
     {0x15, 0x11, 0, 0, 0, 0},
     0,
     kCheck,
     kIllegal,
     asc::kInvalidFieldInCdb},
    {"NacaBitRefused", With({0, 0, 0, 0, 0, 0}, 5, 0x04), 0, kCheck, kIllegal,
     asc::kInvalidFieldInCdb},

    {"Read10", Cdb10(op::kRead10, 0, 1), 0, kGood, 0, 0, 512},
    {"Read10LastBlock", Cdb10(op::kRead10, kBlocks - 1, 1), 0, kGood, 0, 0, 512},
    {"Read10ZeroBlocks", Cdb10(op::kRead10, 0, 0), 0, kGood, 0, 0, 0},
    {"Read10ZeroBlocksAtEnd", Cdb10(op::kRead10, kBlocks, 0), 0, kGood, 0, 0, 0},
    {"Read10PastEnd", Cdb10(op::kRead10, kBlocks, 1), 0, kCheck, kIllegal, asc::kLbaOutOfRange},
    {"Read10Straddling", Cdb10(op::kRead10, kBlocks - 1, 2), 0, kCheck, kIllegal,
     asc::kLbaOutOfRange},
    {"Read10LbaMinusOne", Cdb10(op::kRead10, 0xFFFFFFFF, 1), 0, kCheck, kIllegal,
     asc::kLbaOutOfRange},
    {"Read16LbaWraps", Cdb16(op::kRead16, ~0ull, 2), 0, kCheck, kIllegal, asc::kLbaOutOfRange},
    {"Read10DpoFua", Cdb10(op::kRead10, 0, 1, 0x18), 0, kGood, 0, 0, 512},
    {"Read10GroupNumber", With(Cdb10(op::kRead10, 0, 1), 6, 0x1F), 0, kGood, 0, 0, 512},
    {"Read10RdProtect", Cdb10(op::kRead10, 0, 1, 0x20), 0, kCheck, kIllegal,
     asc::kInvalidFieldInCdb},
    {"Read10Rarc", Cdb10(op::kRead10, 0, 1, 0x04), 0, kCheck, kIllegal, asc::kInvalidFieldInCdb},
    {"Read10TooLong", Cdb10(op::kRead10, 0, kMaxTransferBlocks + 1), 0, kCheck, kIllegal,
     asc::kInvalidFieldInCdb},
    {"Read6ZeroMeans256", Cdb6(op::kRead6, 0, 0), 0, kGood, 0, 0, 256 * 512},
    {"Read6PastEnd", Cdb6(op::kRead6, kBlocks - 1, 2), 0, kCheck, kIllegal, asc::kLbaOutOfRange},
    {"Read12", Cdb12(op::kRead12, 8, 3), 0, kGood, 0, 0, 3 * 512},
    {"Read16", Cdb16(op::kRead16, 8, 3), 0, kGood, 0, 0, 3 * 512},
    {"Read16Dld2Refused", Cdb16(op::kRead16, 8, 3, 0x01), 0, kCheck, kIllegal,
     asc::kInvalidFieldInCdb},

    {"Write10", Cdb10(op::kWrite10, 0, 1), 512, kGood, 0, 0, 512},
    {"Write10Fua", Cdb10(op::kWrite10, 0, 1, 0x08), 512, kGood, 0, 0, 512},
    {"Write10ExtraData", Cdb10(op::kWrite10, 0, 1), 1024, kGood, 0, 0, 512},
    {"Write10NoData", Cdb10(op::kWrite10, 0, 1), 0, kCheck, kIllegal,
     asc::kInvalidFieldInInformationUnit, 512},
    {"Write10ExpectedOneOfTwoBlocks", Cdb10(op::kWrite10, 0, 2), 512, kGood, 0, 0, 1024},
    {"Write10ShortData", Cdb10(op::kWrite10, 0, 2), 700, kCheck, kIllegal,
     asc::kInvalidFieldInInformationUnit, 1024},
    {"Write10WrProtect", Cdb10(op::kWrite10, 0, 1, 0x40), 512, kCheck, kIllegal,
     asc::kInvalidFieldInCdb},
    {"Write10PastEnd", Cdb10(op::kWrite10, kBlocks, 1), 512, kCheck, kIllegal, asc::kLbaOutOfRange},
    {"Write6ZeroMeans256", Cdb6(op::kWrite6, 0, 0), 256 * 512, kGood, 0, 0, 256 * 512},
    {"WriteVerify10BytchkOne", Cdb10(op::kWriteVerify10, 0, 1, 0x02), 512, kGood, 0, 0, 512},
    {"WriteVerify10BytchkReserved", Cdb10(op::kWriteVerify10, 0, 1, 0x04), 512, kCheck, kIllegal,
     asc::kInvalidFieldInCdb},

    {"Verify10NoCompare", Cdb10(op::kVerify10, 0, 16), 0, kGood, 0, 0, 0},
    {"Verify10NoComparePastEnd", Cdb10(op::kVerify10, kBlocks - 1, 2), 0, kCheck, kIllegal,
     asc::kLbaOutOfRange},
    {"Verify10BytchkReserved", Cdb10(op::kVerify10, 0, 1, 0x04), 512, kCheck, kIllegal,
     asc::kInvalidFieldInCdb},
    {"Verify10VrProtect", Cdb10(op::kVerify10, 0, 1, 0x20), 0, kCheck, kIllegal,
     asc::kInvalidFieldInCdb},
    {"Verify16BytchkOneShortData", Cdb16(op::kVerify16, 0, 2, 0x02), 512, kCheck, kIllegal,
     asc::kInvalidFieldInInformationUnit, 1024},

    {"Prefetch10", Cdb10(op::kPrefetch10, 0, 16), 0, ScsiStatus::kConditionMet},
    {"Prefetch10Immed", Cdb10(op::kPrefetch10, 0, 16, 0x02), 0, ScsiStatus::kConditionMet},
    {"Prefetch16PastEnd", Cdb16(op::kPrefetch16, kBlocks, 1), 0, kCheck, kIllegal,
     asc::kLbaOutOfRange},
    {"SyncCache10", Cdb10(op::kSyncCache10, 0, 0), 0, kGood},
    {"SyncCache16PastEnd", Cdb16(op::kSyncCache16, kBlocks - 4, 5), 0, kCheck, kIllegal,
     asc::kLbaOutOfRange},

    {"WriteSame10", Cdb10(op::kWriteSame10, 0, 4), 512, kGood, 0, 0, 512},
    {"WriteSame10ZeroBlocksToTheEnd", Cdb10(op::kWriteSame10, kBlocks - 8, 0), 512, kGood, 0, 0,
     512},
    {"WriteSame10ZeroBlocksWholeDisk", Cdb10(op::kWriteSame10, 0, 0), 512, kGood, 0, 0, 512},
    {"WriteSame10ZeroBlocksPastEnd", Cdb10(op::kWriteSame10, kBlocks + 1, 0), 512, kCheck, kIllegal,
     asc::kLbaOutOfRange},
    {"WriteSame10Anchor", Cdb10(op::kWriteSame10, 0, 4, 0x10), 512, kCheck, kIllegal,
     asc::kInvalidFieldInCdb},
    {"WriteSame10TwoBlocksOfData", Cdb10(op::kWriteSame10, 0, 4, 0x08), 1024, kCheck, kIllegal,
     asc::kInvalidFieldInInformationUnit, 512},
    {"WriteSame10HalfBlock", Cdb10(op::kWriteSame10, 0, 4, 0x08), 256, kCheck, kIllegal,
     asc::kInvalidFieldInInformationUnit, 512},
    {"WriteSame16Ndob", Cdb16(op::kWriteSame16, 0, 4, 0x09), 0, kGood},
    {"WriteSame16NdobWithData", Cdb16(op::kWriteSame16, 0, 4, 0x09), 512, kCheck, kIllegal,
     asc::kInvalidFieldInInformationUnit},
    {"OrWrite16", Cdb16(op::kOrWrite16, 0, 2), 1024, kGood, 0, 0, 1024},
    {"OrWrite16Short", Cdb16(op::kOrWrite16, 0, 2), 512, kCheck, kIllegal,
     asc::kInvalidFieldInInformationUnit, 1024},
    {"OrWrite16OrProtectRefused", Cdb16(op::kOrWrite16, 0, 1, 0x20), 512, kCheck, kIllegal,
     asc::kInvalidFieldInCdb},
    {"OrWrite16PastEnd", Cdb16(op::kOrWrite16, kBlocks - 1, 2), 1024, kCheck, kIllegal,
     asc::kLbaOutOfRange},
    {"WriteAtomic16", Cdb16(op::kWriteAtomic16, 8, 2), 1024, kGood, 0, 0, 1024},
    {"WriteAtomic16BoundaryRefused", Cdb16(op::kWriteAtomic16, 8, 0x10002), 1024, kCheck, kIllegal,
     asc::kInvalidFieldInCdb},
    {"WriteAtomic16PastEnd", Cdb16(op::kWriteAtomic16, kBlocks, 1), 512, kCheck, kIllegal,
     asc::kLbaOutOfRange},
    {"Unmap10Anchor", With(Cdb10(op::kUnmap, 0, 0), 1, 0x01), 0, kCheck, kIllegal,
     asc::kInvalidFieldInCdb},
    {"UnmapEmptyList", Cdb10(op::kUnmap, 0, 0), 0, kGood},
    {"UnmapListTooShort", With(Cdb10(op::kUnmap, 0, 0), 8, 6), 6, kCheck, kIllegal,
     asc::kParameterListLengthError, 6},
    {"CompareAndWriteZeroBlocks", CompareAndWriteCdb(0, 0), 0, kGood},
    {"CompareAndWritePastEnd", CompareAndWriteCdb(kBlocks, 1), 1024, kCheck, kIllegal,
     asc::kLbaOutOfRange},
    {"CompareAndWriteTooMuchData", CompareAndWriteCdb(0, 1), 2048, kCheck, kIllegal,
     asc::kInvalidFieldInCdb, 1024},
    {"CompareAndWriteZeroBlocksWithData", CompareAndWriteCdb(0, 0), 1024, kCheck, kIllegal,
     asc::kInvalidFieldInCdb, 0},
    {"CompareAndWriteTooLittleData", CompareAndWriteCdb(0, 3), 2048, kCheck, kIllegal,
     asc::kInvalidFieldInInformationUnit, 3072},

    {"ReadCapacity10", Cdb10(op::kReadCapacity10, 0, 0), 0, kGood, 0, 0, 8},
    {"ReadCapacity10LbaWithoutPmi", Cdb10(op::kReadCapacity10, 5, 0), 0, kCheck, kIllegal,
     asc::kInvalidFieldInCdb},
    {"ReadCapacity16", Cdb16(op::kServiceActionIn16, 0, 32, 0x10), 0, kGood, 0, 0, 32},
    {"ReadCapacity16ShortAllocation", Cdb16(op::kServiceActionIn16, 0, 12, 0x10), 0, kGood, 0, 0,
     12},
    {"ServiceActionInUnknownAction", Cdb16(op::kServiceActionIn16, 0, 32, 0x05), 0, kCheck,
     kIllegal, asc::kInvalidFieldInCdb},
    {"GetLbaStatusAtEnd", Cdb16(op::kServiceActionIn16, kBlocks, 24, 0x12), 0, kCheck, kIllegal,
     asc::kLbaOutOfRange},

    {"InquiryStandard36", {op::kInquiry, 0, 0, 0, 36, 0}, 0, kGood, 0, 0, 36},
    {"InquiryPageWithoutEvpd",
     {op::kInquiry, 0, 0x80, 0, 255, 0},
     0,
     kCheck,
     kIllegal,
     asc::kInvalidFieldInCdb},
    {"InquiryUnknownPage",
     {op::kInquiry, 1, 0x99, 0, 255, 0},
     0,
     kCheck,
     kIllegal,
     asc::kInvalidFieldInCdb},
    {"InquiryCmdDt", {op::kInquiry, 2, 0, 0, 255, 0}, 0, kCheck, kIllegal, asc::kInvalidFieldInCdb},
    {"InquiryBlockLimits", {op::kInquiry, 1, 0xB0, 0, 255, 0}, 0, kGood, 0, 0, 64},
    {"ModeSense6SavedValues",
     {op::kModeSense6, 0, 0xFF, 0, 255, 0},
     0,
     kCheck,
     kIllegal,
     asc::kSavingParametersNotSupported},
    {"ModeSense6UnknownPage",
     {op::kModeSense6, 0, 0x19, 0, 255, 0},
     0,
     kCheck,
     kIllegal,
     asc::kInvalidFieldInCdb},
    {"ModeSense6UnknownSubpage",
     {op::kModeSense6, 0, 0x08, 0x01, 255, 0},
     0,
     kCheck,
     kIllegal,
     asc::kInvalidFieldInCdb},
    {"ModeSense6Caching", {op::kModeSense6, 0, 0x08, 0, 255, 0}, 0, kGood, 0, 0, 4 + 8 + 20},
    {"ModeSense6CachingNoDescriptor",
     {op::kModeSense6, 0x08, 0x08, 0, 255, 0},
     0,
     kGood,
     0,
     0,
     4 + 20},
    {"ModeSense6Truncated", {op::kModeSense6, 0, 0x3F, 0, 4, 0}, 0, kGood, 0, 0, 4},
    {"StartStopReservedPowerCondition",
     {op::kStartStopUnit, 0, 0, 0, 0x40, 0},
     0,
     kCheck,
     kIllegal,
     asc::kInvalidFieldInCdb},
    {"StartStopEject",
     {op::kStartStopUnit, 1, 0, 0, 0x02, 0},
     0,
     kCheck,
     kIllegal,
     asc::kInvalidFieldInCdb},
    {"StartStopStop", {op::kStartStopUnit, 0, 0, 0, 0x00, 0}, 0, kGood},
    {"StartStopStart", {op::kStartStopUnit, 0, 0, 0, 0x01, 0}, 0, kGood},
    {"PreventAllow", {op::kPreventAllow, 0, 0, 0, 1, 0}, 0, kGood},
    {"RequestSenseDescriptorFormat",
     {op::kRequestSense, 1, 0, 0, 252, 0},
     0,
     kCheck,
     kIllegal,
     asc::kInvalidFieldInCdb},
    {"RequestSenseNoSense", {op::kRequestSense, 0, 0, 0, 252, 0}, 0, kGood, 0, 0, 18},
    {"ReportLunsBadSelect", With(Cdb12(op::kReportLuns, 0, 64), 2, 0x03), 0, kCheck, kIllegal,
     asc::kInvalidFieldInCdb},
    {"ReportLuns", Cdb12(op::kReportLuns, 0, 64), 0, kGood, 0, 0, 16},
    {"OpcodesByOpcodeForServiceActionCommand",
     {op::kMaintenanceIn, 0x0C, 0x01, op::kServiceActionIn16, 0, 0x10, 0, 0, 1, 0, 0, 0},
     0,
     kCheck,
     kIllegal,
     asc::kInvalidFieldInCdb},
    {"OpcodesByServiceActionForPlainCommand",
     {op::kMaintenanceIn, 0x0C, 0x02, op::kRead10, 0, 0, 0, 0, 1, 0, 0, 0},
     0,
     kCheck,
     kIllegal,
     asc::kInvalidFieldInCdb},
    {"OpcodesReservedOption",
     {op::kMaintenanceIn, 0x0C, 0x04, op::kRead10, 0, 0, 0, 0, 1, 0, 0, 0},
     0,
     kCheck,
     kIllegal,
     asc::kInvalidFieldInCdb},
    {"OpcodesOneCommand",
     {op::kMaintenanceIn, 0x0C, 0x01, op::kRead10, 0, 0, 0, 0, 1, 0, 0, 0},
     0,
     kGood,
     0,
     0,
     14},
    {"OpcodesUnsupportedCommand",
     {op::kMaintenanceIn, 0x0C, 0x01, 0x04, 0, 0, 0, 0, 1, 0, 0, 0},
     0,
     kGood,
     0,
     0,
     4},
};

class CdbDecoding : public ::testing::TestWithParam<CdbCase> {
 protected:
  TempImage image_{kBlocks * 512};
};

TEST_P(CdbDecoding, AnswersWithStatusSenseAndLength) {
  const CdbCase& c = GetParam();
  DiskHarness disk(OpenDisk({0, image_.path(), kBlocks}));
  const std::vector<std::uint8_t> out(c.data_out, 0x5A);
  const ScsiResponse r = disk.Run(c.cdb, out);
  EXPECT_EQ(r.status, c.status);
  if (c.status == ScsiStatus::kCheckCondition) {
    ASSERT_EQ(r.sense_length, 18);
    EXPECT_EQ(r.sense[0] & 0x7F, 0x70);
    EXPECT_EQ(SenseKey(r), c.key);
    EXPECT_EQ(SenseCode(r), c.code) << std::hex << SenseCode(r);
  } else {
    EXPECT_EQ(r.sense_length, 0);
  }
  EXPECT_EQ(r.wanted_length, c.wanted);
  if (c.status != ScsiStatus::kCheckCondition) {
    EXPECT_EQ(disk.data_in.size(), c.data_out == 0 ? c.wanted : 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Disk, CdbDecoding, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Every bit REPORT SUPPORTED OPERATION CODES leaves out of a command's usage data is refused
// with INVALID FIELD IN CDB pointing at that bit, and every bit it lists passes the check.
TEST(ScsiOpcodes, UsageDataMatchesWhatTheDecoderAccepts) {
  TempImage image(kBlocks * 512);
  DiskHarness disk(OpenDisk({0, image.path(), kBlocks}));
  ASSERT_EQ(disk.Run({op::kMaintenanceIn, 0x0C, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0}).status,
            ScsiStatus::kGood);
  const std::vector<std::uint8_t> all = disk.data_in;
  ASSERT_GE(all.size(), 4u);
  ASSERT_EQ(Get32(std::span(all), 0) + 4, all.size());
  std::set<std::pair<int, int>> seen;
  for (std::size_t at = 4; at + 8 <= all.size(); at += 8) {
    const std::uint8_t opcode = all[at];
    const std::uint16_t action = Get16(std::span(all), at + 2);
    const bool has_action = (all[at + 5] & 0x01) != 0;
    const std::uint16_t length = Get16(std::span(all), at + 6);
    EXPECT_TRUE(seen.insert({opcode, action}).second);

    std::vector<std::uint8_t> query = {op::kMaintenanceIn,
                                       0x0C,
                                       static_cast<std::uint8_t>(has_action ? 0x02 : 0x01),
                                       opcode,
                                       0,
                                       static_cast<std::uint8_t>(action),
                                       0,
                                       0,
                                       1,
                                       0,
                                       0,
                                       0};
    ASSERT_EQ(disk.Run(query).status, ScsiStatus::kGood);
    const std::vector<std::uint8_t> one = disk.data_in;
    ASSERT_EQ(one[1] & 0x07, 0x03);
    ASSERT_EQ(Get16(std::span(one), 2), length);
    const std::span<const std::uint8_t> usage(one.data() + 4, length);
    EXPECT_EQ(usage[0], opcode);

    std::vector<std::uint8_t> base(length, 0);
    base[0] = opcode;
    if (has_action) base[1] = static_cast<std::uint8_t>(action);
    for (std::size_t byte = 1; byte < length; ++byte) {
      for (int bit = 0; bit < 8; ++bit) {
        if (has_action && byte == 1 && bit < 5) continue;  // the service action itself
        std::vector<std::uint8_t> cdb = base;
        cdb[byte] |= static_cast<std::uint8_t>(1u << bit);
        const ScsiResponse r = disk.Run(cdb);
        const bool refused_here = r.status == ScsiStatus::kCheckCondition &&
                                  SenseCode(r) == asc::kInvalidFieldInCdb &&
                                  (r.sense[15] & 0xC8) == 0xC8 && (r.sense[15] & 7) == bit &&
                                  Get16(std::span(r.sense), 16) == byte;
        const bool listed = (usage[byte] >> bit) & 1;
        EXPECT_EQ(refused_here, !listed)
            << "opcode " << std::hex << int(opcode) << " byte " << byte << " bit " << bit;
      }
    }
  }
  EXPECT_TRUE(seen.count({op::kRead16, 0}));
  EXPECT_TRUE(seen.count({op::kServiceActionIn16, op::kSaGetLbaStatus}));
}

// Only commands the page cache answers at once may run while earlier answers stay gathered.
TEST(ScsiOpcodes, OnlyReadsAndWritesWithoutFuaReturnAtOnce) {
  const struct {
    std::vector<std::uint8_t> cdb;
    bool at_once;
  } cases[] = {
      {{op::kRead6, 0, 0, 0, 1, 0}, true},
      {{op::kRead10, 0x08, 0, 0, 0, 0, 0, 0, 1, 0}, true},  // FUA on a read: the cache is read
      {With(std::vector<std::uint8_t>(12, 0), 0, op::kRead12), true},
      {With(std::vector<std::uint8_t>(16, 0), 0, op::kRead16), true},
      {{op::kWrite6, 0, 0, 0, 1, 0}, true},
      {{op::kWrite10, 0, 0, 0, 0, 0, 0, 0, 1, 0}, true},
      {{op::kWrite10, 0x08, 0, 0, 0, 0, 0, 0, 1, 0}, false},
      {With(std::vector<std::uint8_t>(12, 0), 0, op::kWrite12), true},
      {With(With(std::vector<std::uint8_t>(12, 0), 0, op::kWrite12), 1, 0x08), false},
      {With(std::vector<std::uint8_t>(16, 0), 0, op::kWrite16), true},
      {With(With(std::vector<std::uint8_t>(16, 0), 0, op::kWrite16), 1, 0x18), false},
      {{op::kSyncCache10, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {With(std::vector<std::uint8_t>(16, 0), 0, op::kExtendedCopy), false},
      {{op::kStartStopUnit, 0, 0, 0, 0, 0}, false},
      {{op::kTestUnitReady, 0, 0, 0, 0, 0}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReturnsAtOnce(c.cdb), c.at_once)
        << "opcode " << (c.cdb.empty() ? -1 : int{c.cdb[0]}) << " byte 1 "
        << (c.cdb.size() > 1 ? int{c.cdb[1]} : -1);
  }
}

TEST(ScsiOpcodes, TimeoutsDescriptorsWhenAsked) {
  TempImage image(kBlocks * 512);
  DiskHarness disk(OpenDisk({0, image.path(), kBlocks}));
  ASSERT_EQ(disk.Run({op::kMaintenanceIn, 0x0C, 0x80, 0, 0, 0, 0, 0, 0x10, 0, 0, 0}).status,
            ScsiStatus::kGood);
  const auto& all = disk.data_in;
  ASSERT_GT(all.size(), 4u + 20);
  EXPECT_EQ((all.size() - 4) % 20, 0u);
  EXPECT_EQ(all[4 + 5] & 0x02, 0x02);             // CTDP
  EXPECT_EQ(Get16(std::span(all), 4 + 8), 0x0A);  // descriptor length
  ASSERT_EQ(disk.Run({op::kMaintenanceIn, 0x0C, 0x81, op::kWrite10, 0, 0, 0, 0, 1, 0, 0, 0}).status,
            ScsiStatus::kGood);
  EXPECT_EQ(disk.data_in[1], 0x83);
  EXPECT_EQ(disk.data_in.size(), 4u + 10 + 12);
}

}  // namespace
}  // namespace vandelor::iscsi::scsi::testing
