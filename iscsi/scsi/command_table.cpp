#include "iscsi/scsi/command_table.h"

#include "iscsi/scsi/disk_device.h"
#include "iscsi/scsi/reservations.h"
#include "iscsi/scsi/scsi_codes.h"

namespace vandelor::iscsi::scsi {
namespace {

using Bytes = std::array<std::uint8_t, 16>;

constexpr std::uint8_t F = 0xFF;

// Field layouts shared by the block commands: LBA, length and group number at the places the
// 10-, 12- and 16-byte formats put them; flags in byte 1.
constexpr Bytes Block10(std::uint8_t flags) {
  return {0, flags, F, F, F, F, 0x1F, F, F, 0};
}
constexpr Bytes Block12(std::uint8_t flags) {
  return {0, flags, F, F, F, F, F, F, F, F, 0x1F, 0};
}
constexpr Bytes Block16(std::uint8_t flags) {
  return {0, flags, F, F, F, F, F, F, F, F, F, F, F, F, 0x1F, 0};
}

// DPO and FUA; BYTCHK (two bits) for VERIFY; one BYTCHK bit for WRITE AND VERIFY; IMMED; UNMAP
// and NDOB for WRITE SAME. Protection fields are left out: the disk carries no protection
// information, so a nonzero RDPROTECT/WRPROTECT/VRPROTECT is refused.
constexpr std::uint8_t kDpoFua = 0x18;
constexpr std::uint8_t kVerifyFlags = 0x16;
constexpr std::uint8_t kWriteVerifyFlags = 0x12;
constexpr std::uint8_t kImmed = 0x02;

constexpr std::uint32_t kShort = 10;  // seconds
constexpr std::uint32_t kLong = 60;
// A sanitize writes or releases the whole medium; with IMMED it answers at once.
constexpr std::uint32_t kSanitizeTimeout = 3600;

constexpr CdbLayout kNone{};
constexpr CdbLayout kLayout6{1, 3, 4, 1, true};
constexpr CdbLayout kLayout10{2, 4, 7, 2, false};
constexpr CdbLayout kLayout12{2, 4, 6, 4, false};
constexpr CdbLayout kLayout16{2, 8, 10, 4, false};
constexpr CdbLayout kCompareAndWriteLayout{2, 8, 13, 1, false};
constexpr CdbLayout kWriteAtomicLayout{2, 8, 12, 2, false};

// The facts rows share. A row that names none changes no block yet acts on the device, so it
// conflicts with every kind of reservation and waits out a sanitize.
constexpr CommandFacts kActs{};
// TEST UNIT READY and the reservation commands, which apply their own rules;
constexpr CommandFacts kPassesReservations{.access = Access::kAllowed};
// changing who may use the device waits for what runs under the old rules.
constexpr CommandFacts kReserves{.exclusive = true, .access = Access::kAllowed};
constexpr CommandFacts kReleases{
    .exclusive = true, .access = Access::kAllowed, .passes_legacy_reservation = true};
constexpr CommandFacts kDescribes{.sanitizing = Sanitizing::kAllowed, .access = Access::kAllowed};
// REPORT TARGET PORT GROUPS runs under any reservation, as INQUIRY does.
constexpr CommandFacts kReportsPortGroups{.sanitizing = Sanitizing::kAllowed,
                                          .access = Access::kAllowed,
                                          .passes_legacy_reservation = true,
                                          .needs_gateways = true};
constexpr CommandFacts kReportsOpcodes{.sanitizing = Sanitizing::kAllowed,
                                       .access = Access::kAllowed,
                                       .passes_legacy_reservation = true};
// REQUEST SENSE and REPORT LUNS, which let an initiator find its way to the LUN.
constexpr CommandFacts kFindsLun{.sanitizing = Sanitizing::kAllowed,
                                 .access = Access::kAllowed,
                                 .passes_legacy_reservation = true,
                                 .passes_unit_attention = true,
                                 .answers_absent_lun_when = kAnyCdb};
// An absent LUN has no vital product data: only the standard data (EVPD clear) is answered.
constexpr CommandFacts kInquires{.sanitizing = Sanitizing::kAllowed,
                                 .access = Access::kAllowed,
                                 .passes_legacy_reservation = true,
                                 .passes_unit_attention = true,
                                 .answers_absent_lun_when = CdbBits{1, 0x01, 0x00}};
constexpr CommandFacts kSensesModes{.sanitizing = Sanitizing::kAllowed, .access = Access::kRead};
constexpr CommandFacts kReads{.access = Access::kRead};
constexpr CommandFacts kReadsBlocks{.access = Access::kRead,
                                    .returns_at_once_when = kAnyCdb,
                                    .fills_data_in = true,
                                    .io = BlockIo::kRead};
// Compares or combines before it writes, writes all-or-nothing, or changes more blocks than a
// range in the CDB names.
constexpr CommandFacts kWritesAlone{.changes_medium = true, .exclusive = true};
// MODE SELECT: later commands run under the pages it sets.
constexpr CommandFacts kConfigures{.exclusive = true};
// A write without FUA is done once the page cache has it; WRITE(6) has no FUA bit.
constexpr CommandFacts kWritesBlocks{.changes_medium = true,
                                     .returns_at_once_when = CdbBits{1, 0x08, 0x00},
                                     .io = BlockIo::kWriteWithFua};
constexpr CommandFacts kWrites6{
    .changes_medium = true, .returns_at_once_when = kAnyCdb, .io = BlockIo::kWrite};
// WRITE AND VERIFY promises the data is on the medium.
constexpr CommandFacts kWritesThrough{.changes_medium = true, .io = BlockIo::kWriteDurable};
constexpr CommandFacts kFlushes{.io = BlockIo::kSync};
// Every service action, as SBC has it for a write-protected medium.
constexpr CommandFacts kSanitizes{
    .changes_medium = true, .exclusive = true, .sanitizing = Sanitizing::kSanitize};
// Starting the unit and allowing removal change nothing.
constexpr CommandFacts kStartsStops{.exclusive = true,
                                    .access_allowed_when = CdbBits{4, 0xF1, 0x01}};
constexpr CommandFacts kPreventsAllows{.access_allowed_when = CdbBits{4, 0x03, 0x00}};

using D = Disk;

namespace prin {
constexpr std::uint8_t kReadKeys = 0;
constexpr std::uint8_t kReadReservation = 1;
constexpr std::uint8_t kReportCapabilities = 2;
constexpr std::uint8_t kReadFullStatus = 3;
}  // namespace prin

constexpr CommandInfo PrIn(std::uint8_t action) {
  return {op::kPersistentReserveIn,
          true,
          action,
          10,
          {0, 0, 0, 0, 0, 0, 0, F, F, 0},
          kShort,
          kNone,
          &D::PersistentReserveIn,
          kPassesReservations};
}
// Scope and type; the parameter list length. REGISTER AND MOVE's scope and type are ignored.
constexpr CommandInfo PrOut(std::uint8_t action) {
  return {op::kPersistentReserveOut,
          true,
          action,
          10,
          {0, 0, F, 0, 0, F, F, F, F, 0},
          kShort,
          kNone,
          &D::PersistentReserveOut,
          kReserves};
}

// IMMED and AUSE; the parameter list length. Bit 6 is reserved in the SBC-3 layout this disk
// follows (ZNR, for zoned devices, came later).
constexpr CommandInfo Sanitize(std::uint8_t action) {
  return {op::kSanitize,    true,  action,       10,        {0, 0xA0, 0, 0, 0, 0, 0, F, F, 0},
          kSanitizeTimeout, kNone, &D::Sanitize, kSanitizes};
}

// The list identifier and the allocation length.
constexpr CommandInfo RecvCopyResults(std::uint16_t action) {
  return {op::kReceiveCopyResults,
          true,
          action,
          16,
          {0, 0, F, 0, 0, 0, 0, 0, 0, 0, F, F, F, F, 0, 0},
          kShort,
          kNone,
          &D::ReceiveCopyResults,
          kActs};
}

constexpr CommandInfo kCommands[] = {
    {op::kTestUnitReady, false, 0, 6, {}, kShort, kNone, &D::TestUnitReady, kPassesReservations},
    {op::kRequestSense,
     false,
     0,
     6,
     {0, 0, 0, 0, F, 0},
     kShort,
     kNone,
     &D::RequestSense,
     kFindsLun},
    {op::kRead6, false, 0, 6, {0, 0x1F, F, F, F, 0}, kLong, kLayout6, &D::Read, kReadsBlocks},
    {op::kWrite6, false, 0, 6, {0, 0x1F, F, F, F, 0}, kLong, kLayout6, &D::Write, kWrites6},
    {op::kInquiry, false, 0, 6, {0, 0x01, F, F, F, 0}, kShort, kNone, &D::Inquiry, kInquires},
    {op::kModeSense6,
     false,
     0,
     6,
     {0, 0x08, F, F, F, 0},
     kShort,
     kNone,
     &D::ModeSense,
     kSensesModes},
    // LOEJ is left out: the medium cannot be removed, so there is nothing to load or eject.
    {op::kStartStopUnit,
     false,
     0,
     6,
     {0, 0x01, 0, 0x0F, 0xF5, 0},
     kLong,
     kNone,
     &D::StartStopUnit,
     kStartsStops},
    {op::kPreventAllow,
     false,
     0,
     6,
     {0, 0, 0, 0, 0x03, 0},
     kShort,
     kNone,
     &D::PreventAllow,
     kPreventsAllows},
    {op::kReadCapacity10,
     false,
     0,
     10,
     {0, 0, F, F, F, F, 0, 0, 0x01, 0},
     kShort,
     kNone,
     &D::ReadCapacity10,
     kDescribes},
    {op::kRead10, false, 0, 10, Block10(kDpoFua), kLong, kLayout10, &D::Read, kReadsBlocks},
    {op::kWrite10, false, 0, 10, Block10(kDpoFua), kLong, kLayout10, &D::Write, kWritesBlocks},
    {op::kWriteVerify10, false, 0, 10, Block10(kWriteVerifyFlags), kLong, kLayout10,
     &D::WriteAndVerify, kWritesThrough},
    {op::kVerify10, false, 0, 10, Block10(kVerifyFlags), kLong, kLayout10, &D::Verify, kReads},
    {op::kPrefetch10, false, 0, 10, Block10(kImmed), kLong, kLayout10, &D::Prefetch, kReads},
    {op::kSyncCache10, false, 0, 10, Block10(kImmed), kLong, kLayout10, &D::SynchronizeCache,
     kFlushes},
    {op::kWriteSame10, false, 0, 10, Block10(0x08), kLong, kLayout10, &D::WriteSame, kWritesAlone},
    {op::kUnmap,
     false,
     0,
     10,
     {0, 0, 0, 0, 0, 0, 0x1F, F, F, 0},
     kLong,
     kNone,
     &D::Unmap,
     kWritesAlone},
    {op::kModeSense10,
     false,
     0,
     10,
     {0, 0x18, F, F, 0, 0, 0, F, F, 0},
     kShort,
     kNone,
     &D::ModeSense,
     kSensesModes},
    {op::kRead16, false, 0, 16, Block16(kDpoFua), kLong, kLayout16, &D::Read, kReadsBlocks},
    {op::kCompareAndWrite,
     false,
     0,
     16,
     {0, kDpoFua, F, F, F, F, F, F, F, F, 0, 0, 0, F, 0x1F, 0},
     kLong,
     kCompareAndWriteLayout,
     &D::CompareAndWrite,
     kWritesAlone},
    {op::kWrite16, false, 0, 16, Block16(kDpoFua), kLong, kLayout16, &D::Write, kWritesBlocks},
    {op::kOrWrite16, false, 0, 16, Block16(kDpoFua), kLong, kLayout16, &D::OrWrite, kWritesAlone},
    {op::kWriteAtomic16, false, 0, 16, Block16(kDpoFua), kLong, kWriteAtomicLayout, &D::WriteAtomic,
     kWritesAlone},
    {op::kWriteVerify16, false, 0, 16, Block16(kWriteVerifyFlags), kLong, kLayout16,
     &D::WriteAndVerify, kWritesThrough},
    {op::kVerify16, false, 0, 16, Block16(kVerifyFlags), kLong, kLayout16, &D::Verify, kReads},
    {op::kPrefetch16, false, 0, 16, Block16(kImmed), kLong, kLayout16, &D::Prefetch, kReads},
    {op::kSyncCache16, false, 0, 16, Block16(kImmed), kLong, kLayout16, &D::SynchronizeCache,
     kFlushes},
    {op::kWriteSame16, false, 0, 16, Block16(0x09), kLong, kLayout16, &D::WriteSame, kWritesAlone},
    {op::kServiceActionIn16,
     true,
     op::kSaReadCapacity16,
     16,
     {0, 0, F, F, F, F, F, F, F, F, F, F, F, F, 0x01, 0},
     kShort,
     kNone,
     &D::ReadCapacity16,
     kDescribes},
    {op::kServiceActionIn16,
     true,
     op::kSaGetLbaStatus,
     16,
     {0, 0, F, F, F, F, F, F, F, F, F, F, F, F, 0, 0},
     kShort,
     kNone,
     &D::GetLbaStatus,
     kReads},
    {op::kReportLuns,
     false,
     0,
     12,
     {0, 0, F, 0, 0, 0, F, F, F, F, 0, 0},
     kShort,
     kNone,
     &D::ReportLuns,
     kFindsLun},
    // PARAMETER DATA FORMAT; the allocation length.
    {op::kMaintenanceIn,
     true,
     op::kSaReportTargetPortGroups,
     12,
     {0, 0xE0, 0, 0, 0, 0, F, F, F, F, 0, 0},
     kShort,
     kNone,
     &D::ReportTargetPortGroups,
     kReportsPortGroups},
    {op::kMaintenanceIn,
     true,
     op::kSaReportSupportedOpcodes,
     12,
     {0, 0, 0x87, F, F, F, F, F, F, F, 0, 0},
     kShort,
     kNone,
     &D::ReportSupportedOpcodes,
     kReportsOpcodes},
    {op::kRead12, false, 0, 12, Block12(kDpoFua), kLong, kLayout12, &D::Read, kReadsBlocks},
    {op::kWrite12, false, 0, 12, Block12(kDpoFua), kLong, kLayout12, &D::Write, kWritesBlocks},
    {op::kWriteVerify12, false, 0, 12, Block12(kWriteVerifyFlags), kLong, kLayout12,
     &D::WriteAndVerify, kWritesThrough},
    {op::kVerify12, false, 0, 12, Block12(kVerifyFlags), kLong, kLayout12, &D::Verify, kReads},
    // PF is accepted either way: the pages sent are read in the standard page format; SP is
    // refused, as nothing is saved.
    {op::kModeSelect6,
     false,
     0,
     6,
     {0, 0x10, 0, 0, F, 0},
     kShort,
     kNone,
     &D::ModeSelect,
     kConfigures},
    {op::kModeSelect10,
     false,
     0,
     10,
     {0, 0x10, 0, 0, 0, 0, 0, F, F, 0},
     kShort,
     kNone,
     &D::ModeSelect,
     kConfigures},
    {op::kReadDefectData10,
     false,
     0,
     10,
     {0, 0, 0x1F, 0, 0, 0, 0, F, F, 0},
     kShort,
     kNone,
     &D::ReadDefectData,
     kReads},
    {op::kReadDefectData12,
     false,
     0,
     12,
     {0, 0x1F, F, F, F, F, F, F, F, F, 0, 0},
     kShort,
     kNone,
     &D::ReadDefectData,
     kReads},
    // Third-party reservations are not offered: 3RDPTY and LONGID are refused.
    {op::kReserve6, false, 0, 6, {}, kShort, kNone, &D::Reserve, kReserves},
    {op::kRelease6, false, 0, 6, {}, kShort, kNone, &D::Release, kReleases},
    {op::kReserve10, false, 0, 10, {}, kShort, kNone, &D::Reserve, kReserves},
    {op::kRelease10, false, 0, 10, {}, kShort, kNone, &D::Release, kReleases},
    {op::kExtendedCopy,
     true,
     op::kSaExtendedCopyLid1,
     16,
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, F, F, F, F, 0, 0},
     kLong,
     kNone,
     &D::ExtendedCopy,
     kWritesAlone},
    RecvCopyResults(op::kSaCopyStatus),
    RecvCopyResults(op::kSaReceiveData),
    RecvCopyResults(op::kSaOperatingParameters),
    RecvCopyResults(op::kSaFailedSegmentDetails),
    PrIn(prin::kReadKeys),
    PrIn(prin::kReadReservation),
    PrIn(prin::kReportCapabilities),
    PrIn(prin::kReadFullStatus),
    PrOut(prout::kRegister),
    PrOut(prout::kReserve),
    PrOut(prout::kRelease),
    PrOut(prout::kClear),
    PrOut(prout::kPreempt),
    PrOut(prout::kPreemptAndAbort),
    PrOut(prout::kRegisterAndIgnore),
    PrOut(prout::kRegisterAndMove),
    // Overwrite, block erase and leaving failure mode; there are no keys for a cryptographic
    // erase to change, so that service action stays unsupported.
    Sanitize(op::kSaOverwrite),
    Sanitize(op::kSaBlockErase),
    Sanitize(op::kSaExitFailureMode),
};

// Each opcode's first row, so that a lookup, made for every command, skips the rest.
constexpr std::uint8_t kNoRow = 0xFF;
static_assert(std::size(kCommands) < kNoRow);
constexpr std::array<std::uint8_t, 256> kFirstRow = [] {
  std::array<std::uint8_t, 256> first{};
  first.fill(kNoRow);
  for (std::size_t i = std::size(kCommands); i-- > 0;) {
    first[kCommands[i].opcode] = static_cast<std::uint8_t>(i);
  }
  return first;
}();

}  // namespace

std::span<const CommandInfo> SupportedCommands() {
  return kCommands;
}

bool OpcodeHasServiceActions(std::uint8_t opcode) {
  const std::uint8_t first = kFirstRow[opcode];
  return first != kNoRow && kCommands[first].has_service_action;
}

bool Holds(const std::optional<CdbBits>& bits, std::span<const std::uint8_t> cdb) {
  return bits && bits->byte < cdb.size() && (cdb[bits->byte] & bits->mask) == bits->value;
}

// SPC-4's and SBC-3's tables of commands allowed in the presence of persistent reservations.
Access ReservationAccess(const CommandInfo& info, std::span<const std::uint8_t> cdb) {
  return Holds(info.facts.access_allowed_when, cdb) ? Access::kAllowed : info.facts.access;
}

bool ReturnsAtOnce(std::span<const std::uint8_t> cdb) {
  if (cdb.empty()) return false;
  const CommandLookup lookup = FindCommand(cdb[0], ServiceActionOf(cdb));
  return lookup.info != nullptr && Holds(lookup.info->facts.returns_at_once_when, cdb);
}

std::uint16_t ServiceActionOf(std::span<const std::uint8_t> cdb) {
  if (cdb.size() < 2 || !OpcodeHasServiceActions(cdb[0])) return 0;
  return cdb[1] & 0x1F;
}

CommandLookup FindCommand(std::uint8_t opcode, std::uint16_t service_action) {
  CommandLookup found;
  const std::uint8_t first = kFirstRow[opcode];
  if (first == kNoRow) return found;
  found.opcode_known = true;
  for (std::size_t i = first; i < std::size(kCommands); ++i) {
    const CommandInfo& c = kCommands[i];
    if (c.opcode != opcode) continue;
    if (!c.has_service_action || c.service_action == service_action) {
      found.info = &c;
      return found;
    }
  }
  return found;
}

std::optional<RefusedBit> FindReservedBit(const CommandInfo& info,
                                          std::span<const std::uint8_t> cdb) {
  for (std::size_t i = 1; i < info.cdb_length && i < cdb.size(); ++i) {
    std::uint8_t accepted = info.accepted[i];
    if (i == 1 && info.has_service_action) accepted |= 0x1F;
    const std::uint8_t refused = static_cast<std::uint8_t>(cdb[i] & ~accepted);
    if (refused == 0) continue;
    int bit = 7;
    while (!(refused & (1u << bit))) --bit;
    return RefusedBit{static_cast<std::uint16_t>(i), bit};
  }
  return std::nullopt;
}

Range DecodeRange(const CommandInfo& info, std::span<const std::uint8_t> cdb) {
  const CdbLayout& l = info.layout;
  Range range;
  for (std::uint8_t i = 0; i < l.lba_size; ++i) range.lba = range.lba << 8 | cdb[l.lba_at + i];
  if (l.lba_size == 3) range.lba &= 0x1FFFFF;
  for (std::uint8_t i = 0; i < l.length_size; ++i) {
    range.count = range.count << 8 | cdb[l.length_at + i];
  }
  if (l.zero_length_means_256 && range.count == 0) range.count = 256;
  range.length_byte = l.length_at;
  return range;
}

CommandOrdering OrderingOf(std::span<const std::uint8_t> cdb) {
  CommandOrdering ordering;
  if (cdb.empty()) return ordering;
  const CommandInfo* info = FindCommand(cdb[0], ServiceActionOf(cdb)).info;
  if (info == nullptr) return ordering;
  ordering.exclusive = info->facts.exclusive;
  ordering.writes = info->facts.changes_medium;
  if (info->layout.length_size == 0 || cdb.size() < info->cdb_length) return ordering;
  const Range range = DecodeRange(*info, cdb);
  // A length of zero moves no block for most commands and means "to the last block" for
  // SYNCHRONIZE CACHE and PRE-FETCH, which change none; WRITE SAME, where it means the same,
  // is exclusive anyway.
  if (range.count == 0) return ordering;
  ordering.has_range = true;
  ordering.lba = range.lba;
  ordering.blocks = range.count;
  return ordering;
}

std::array<std::uint8_t, 16> UsageData(const CommandInfo& info) {
  std::array<std::uint8_t, 16> usage = info.accepted;
  usage[0] = info.opcode;
  if (info.has_service_action) {
    usage[1] = static_cast<std::uint8_t>((usage[1] & 0xE0) | info.service_action);
  }
  for (std::size_t i = info.cdb_length; i < usage.size(); ++i) usage[i] = 0;
  return usage;
}

}  // namespace vandelor::iscsi::scsi
