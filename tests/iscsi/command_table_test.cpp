// The command table's rows hold every fact the device checks around a command. These tests
// walk the rows: the facts must agree with each other and with what the device does.
#include <array>
#include <string>

#include "iscsi/scsi/command_table.h"
#include "tests/iscsi/scsi_disk_fixture.h"

namespace vandelor::iscsi::scsi::testing {
namespace {

constexpr std::uint64_t kBlocks = 2048;

std::string Name(const CommandInfo& c) {
  return "opcode " + std::to_string(c.opcode) +
         (c.has_service_action ? " service action " + std::to_string(c.service_action) : "");
}

// A CDB of the row's length with only its operation code and service action set: every
// field is zero, so none is refused as reserved.
std::vector<std::uint8_t> BareCdb(const CommandInfo& c) {
  std::vector<std::uint8_t> cdb(c.cdb_length, 0);
  cdb[0] = c.opcode;
  if (c.has_service_action) cdb[1] = static_cast<std::uint8_t>(c.service_action);
  return cdb;
}

// A condition on CDB bits can only vary with bits the command accepts.
void ExpectTestsAcceptedBits(const CommandInfo& c, const std::optional<CdbBits>& bits,
                             const char* fact) {
  if (!bits || bits->mask == 0) return;
  EXPECT_LT(bits->byte, c.cdb_length) << Name(c) << ": " << fact;
  if (bits->byte >= c.cdb_length) return;
  EXPECT_EQ(bits->mask & ~c.accepted[bits->byte], 0) << Name(c) << ": " << fact;
}

TEST(CommandTable, EachRowsFactsAgree) {
  for (const CommandInfo& c : SupportedCommands()) {
    const CommandFacts& f = c.facts;
    if (f.changes_medium) {
      // Whatever changes the medium conflicts with every reservation another nexus holds and
      // never runs beside a sanitize.
      EXPECT_EQ(f.access, Access::kWrite) << Name(c);
      EXPECT_FALSE(f.access_allowed_when.has_value()) << Name(c);
      EXPECT_FALSE(f.passes_legacy_reservation) << Name(c);
      EXPECT_NE(f.sanitizing, Sanitizing::kAllowed) << Name(c);
    }
    if (f.sanitizing == Sanitizing::kAllowed) {
      EXPECT_NE(f.access, Access::kWrite) << Name(c) << " only describes the device";
    }
    if (f.answers_absent_lun_when || f.passes_unit_attention) {
      // What an initiator uses to find its LUN runs in any state of the unit.
      EXPECT_EQ(f.sanitizing, Sanitizing::kAllowed) << Name(c);
      EXPECT_EQ(f.access, Access::kAllowed) << Name(c);
      EXPECT_TRUE(f.passes_legacy_reservation) << Name(c);
    }
    if (f.fills_data_in || f.returns_at_once_when) {
      EXPECT_GT(c.layout.length_size, 0) << Name(c) << " moves blocks";
    }
    if (f.fills_data_in) {
      EXPECT_EQ(f.access, Access::kRead) << Name(c);
    }
    ExpectTestsAcceptedBits(c, f.access_allowed_when, "reservation access");
    ExpectTestsAcceptedBits(c, f.answers_absent_lun_when, "absent LUN");
    ExpectTestsAcceptedBits(c, f.returns_at_once_when, "returns at once");
  }
}

TEST(CommandTable, AnOpcodesRowsAgreeOnServiceActions) {
  for (const CommandInfo& c : SupportedCommands()) {
    EXPECT_EQ(OpcodeHasServiceActions(c.opcode), c.has_service_action) << Name(c);
    const CommandLookup found = FindCommand(c.opcode, c.service_action);
    EXPECT_EQ(found.info, &c) << Name(c);
  }
}

// Sets the control page's SWP bit, as an initiator would.
void ProtectSoftly(DiskHarness& disk) {
  ASSERT_EQ(disk.Run({op::kModeSense10, 0, 0x0A, 0, 0, 0, 0, 0x01, 0, 0}).status,
            ScsiStatus::kGood);
  std::vector<std::uint8_t> list = disk.data_in;
  const std::size_t control = 8 + Get16(std::span(list), 6);  // past the block descriptors
  ASSERT_GE(list.size(), control + 12);
  ASSERT_EQ(list[control] & 0x3F, 0x0A);
  list[0] = list[1] = list[3] = 0;  // mode data length and device-specific parameter: reserved
  list[control + 4] |= 0x08;        // SWP
  std::vector<std::uint8_t> cdb = {op::kModeSelect10, 0x10, 0, 0, 0, 0, 0, 0, 0, 0};
  Put16(&cdb[7], static_cast<std::uint32_t>(list.size()));
  ASSERT_EQ(disk.Run(cdb, list).status, ScsiStatus::kGood);
}

TEST(CommandTable, ExactlyTheRowsThatChangeTheMediumAreRefusedWhenProtected) {
  TempImage image(kBlocks * 512);
  DiskHarness disk(OpenDisk({0, image.path(), kBlocks}));
  disk.Run({op::kTestUnitReady, 0, 0, 0, 0, 0});  // takes the power-on unit attention
  ProtectSoftly(disk);
  for (const CommandInfo& c : SupportedCommands()) {
    const ScsiResponse r = disk.Run(BareCdb(c));
    const bool refused = r.status == ScsiStatus::kCheckCondition &&
                         SenseKey(r) == sense_key::kDataProtect &&
                         SenseCode(r) == asc::kWriteProtected;
    EXPECT_EQ(refused, c.facts.changes_medium) << Name(c);
  }
}

struct OrderingCase {
  const char* name;
  std::array<std::uint8_t, 16> cdb;
  CommandOrdering expected;
};

constexpr std::uint64_t kMaxLba16 = 0xFEDCBA9876543210;

const OrderingCase kOrderingCases[] = {
    {"Read10",
     {op::kRead10, 0, 0x00, 0x01, 0x23, 0x45, 0, 0x00, 0x08},
     {false, false, true, 0x12345, 8}},
    {"Read10NoBlocks", {op::kRead10, 0, 0, 0, 0, 7, 0, 0, 0}, {}},
    {"Write16",
     {op::kWrite16, 0, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10, 0, 1, 0, 0},
     {false, true, true, kMaxLba16, 0x10000}},
    // The LBA's top three bits are flags' room; a zero length is 256 blocks.
    {"Write6", {op::kWrite6, 0xFF, 0x00, 0x10, 0x00, 0}, {false, true, true, 0x1F0010, 256}},
    {"CompareAndWrite",
     {op::kCompareAndWrite, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 2},
     {true, true, true, 5, 2}},
    {"WriteSame16",
     {op::kWriteSame16, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 4},
     {true, true, true, 9, 4}},
    {"Unmap", {op::kUnmap, 0, 0, 0, 0, 0, 0, 0, 24}, {true, true, false, 0, 0}},
    {"SyncCacheToTheEnd", {op::kSyncCache10, 0, 0, 0, 0, 0, 0, 0, 0}, {}},
    {"Inquiry", {op::kInquiry, 0, 0, 0, 36, 0}, {}},
    {"ModeSelect6", {op::kModeSelect6, 0x10, 0, 0, 12, 0}, {true, false, false, 0, 0}},
    {"StartStopUnit", {op::kStartStopUnit, 0, 0, 0, 0x01, 0}, {true, false, false, 0, 0}},
    {"Reserve6", {op::kReserve6}, {true, false, false, 0, 0}},
    {"PersistentReserveOutRegister",
     {op::kPersistentReserveOut, prout::kRegister, 0, 0, 0, 0, 0, 0, 24},
     {true, false, false, 0, 0}},
    {"PersistentReserveInReadKeys", {op::kPersistentReserveIn, 0, 0, 0, 0, 0, 0, 0, 64}, {}},
    {"SanitizeOverwrite",
     {op::kSanitize, static_cast<std::uint8_t>(op::kSaOverwrite), 0, 0, 0, 0, 0, 0, 8},
     {true, true, false, 0, 0}},
    {"ExtendedCopy",
     {op::kExtendedCopy, static_cast<std::uint8_t>(op::kSaExtendedCopyLid1)},
     {true, true, false, 0, 0}},
    {"UnknownOpcode", {0xC0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {}},
    // Cryptographic erase: a sanitize this disk does not offer.
    {"UnknownServiceAction", {op::kSanitize, 0x03}, {}},
};

class Ordering : public ::testing::TestWithParam<OrderingCase> {};

TEST_P(Ordering, ComesFromTheRow) {
  const CommandOrdering got = OrderingOf(GetParam().cdb);
  const CommandOrdering& want = GetParam().expected;
  EXPECT_EQ(got.exclusive, want.exclusive);
  EXPECT_EQ(got.writes, want.writes);
  EXPECT_EQ(got.has_range, want.has_range);
  EXPECT_EQ(got.lba, want.lba);
  EXPECT_EQ(got.blocks, want.blocks);
}

INSTANTIATE_TEST_SUITE_P(CommandTable, Ordering, ::testing::ValuesIn(kOrderingCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Whatever changes blocks without naming them in its CDB needs the disk to itself, or a
// command in flight beside it could see half its work.
TEST(CommandTable, RowsChangingBlocksTheyDoNotNameAreExclusive) {
  for (const CommandInfo& c : SupportedCommands()) {
    if (c.facts.changes_medium && c.layout.length_size == 0) {
      EXPECT_TRUE(c.facts.exclusive) << Name(c);
    }
  }
}

}  // namespace
}  // namespace vandelor::iscsi::scsi::testing
