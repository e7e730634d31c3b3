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

using D = Disk;

namespace prin {
constexpr std::uint8_t kReadKeys = 0;
constexpr std::uint8_t kReadReservation = 1;
constexpr std::uint8_t kReportCapabilities = 2;
constexpr std::uint8_t kReadFullStatus = 3;
}  // namespace prin

constexpr CommandInfo PrIn(std::uint8_t action) {
  return {op::kPersistentReserveIn,       true,   action, 10,
          {0, 0, 0, 0, 0, 0, 0, F, F, 0}, kShort, kNone,  &D::PersistentReserveIn};
}
// Scope and type; the parameter list length. REGISTER AND MOVE's scope and type are ignored.
constexpr CommandInfo PrOut(std::uint8_t action) {
  return {op::kPersistentReserveOut,      true,   action, 10,
          {0, 0, F, 0, 0, F, F, F, F, 0}, kShort, kNone,  &D::PersistentReserveOut};
}

// IMMED and AUSE; the parameter list length. Bit 6 is reserved in the SBC-3 layout this disk
// follows (ZNR, for zoned devices, came later).
constexpr CommandInfo Sanitize(std::uint8_t action) {
  return {op::kSanitize,    true,  action,      10, {0, 0xA0, 0, 0, 0, 0, 0, F, F, 0},
          kSanitizeTimeout, kNone, &D::Sanitize};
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
          &D::ReceiveCopyResults};
}

const CommandInfo kCommands[] = {
    {op::kTestUnitReady, false, 0, 6, {}, kShort, kNone, &D::TestUnitReady},
    {op::kRequestSense, false, 0, 6, {0, 0, 0, 0, F, 0}, kShort, kNone, &D::RequestSense},
    {op::kRead6, false, 0, 6, {0, 0x1F, F, F, F, 0}, kLong, kLayout6, &D::Read},
    {op::kWrite6, false, 0, 6, {0, 0x1F, F, F, F, 0}, kLong, kLayout6, &D::Write},
    {op::kInquiry, false, 0, 6, {0, 0x01, F, F, F, 0}, kShort, kNone, &D::Inquiry},
    {op::kModeSense6, false, 0, 6, {0, 0x08, F, F, F, 0}, kShort, kNone, &D::ModeSense},
    // LOEJ is left out: the medium cannot be removed, so there is nothing to load or eject.
    {op::kStartStopUnit, false, 0, 6, {0, 0x01, 0, 0x0F, 0xF5, 0}, kLong, kNone, &D::StartStopUnit},
    {op::kPreventAllow, false, 0, 6, {0, 0, 0, 0, 0x03, 0}, kShort, kNone, &D::PreventAllow},
    {op::kReadCapacity10,
     false,
     0,
     10,
     {0, 0, F, F, F, F, 0, 0, 0x01, 0},
     kShort,
     kNone,
     &D::ReadCapacity10},
    {op::kRead10, false, 0, 10, Block10(kDpoFua), kLong, kLayout10, &D::Read},
    {op::kWrite10, false, 0, 10, Block10(kDpoFua), kLong, kLayout10, &D::Write},
    {op::kWriteVerify10, false, 0, 10, Block10(kWriteVerifyFlags), kLong, kLayout10,
     &D::WriteAndVerify},
    {op::kVerify10, false, 0, 10, Block10(kVerifyFlags), kLong, kLayout10, &D::Verify},
    {op::kPrefetch10, false, 0, 10, Block10(kImmed), kLong, kLayout10, &D::Prefetch},
    {op::kSyncCache10, false, 0, 10, Block10(kImmed), kLong, kLayout10, &D::SynchronizeCache},
    {op::kWriteSame10, false, 0, 10, Block10(0x08), kLong, kLayout10, &D::WriteSame},
    {op::kUnmap, false, 0, 10, {0, 0, 0, 0, 0, 0, 0x1F, F, F, 0}, kLong, kNone, &D::Unmap},
    {op::kModeSense10,
     false,
     0,
     10,
     {0, 0x18, F, F, 0, 0, 0, F, F, 0},
     kShort,
     kNone,
     &D::ModeSense},
    {op::kRead16, false, 0, 16, Block16(kDpoFua), kLong, kLayout16, &D::Read},
    {op::kCompareAndWrite,
     false,
     0,
     16,
     {0, kDpoFua, F, F, F, F, F, F, F, F, 0, 0, 0, F, 0x1F, 0},
     kLong,
     kCompareAndWriteLayout,
     &D::CompareAndWrite},
    {op::kWrite16, false, 0, 16, Block16(kDpoFua), kLong, kLayout16, &D::Write},
    {op::kOrWrite16, false, 0, 16, Block16(kDpoFua), kLong, kLayout16, &D::OrWrite},
    {op::kWriteAtomic16, false, 0, 16, Block16(kDpoFua), kLong, kWriteAtomicLayout,
     &D::WriteAtomic},
    {op::kWriteVerify16, false, 0, 16, Block16(kWriteVerifyFlags), kLong, kLayout16,
     &D::WriteAndVerify},
    {op::kVerify16, false, 0, 16, Block16(kVerifyFlags), kLong, kLayout16, &D::Verify},
    {op::kPrefetch16, false, 0, 16, Block16(kImmed), kLong, kLayout16, &D::Prefetch},
    {op::kSyncCache16, false, 0, 16, Block16(kImmed), kLong, kLayout16, &D::SynchronizeCache},
    {op::kWriteSame16, false, 0, 16, Block16(0x09), kLong, kLayout16, &D::WriteSame},
    {op::kServiceActionIn16,
     true,
     op::kSaReadCapacity16,
     16,
     {0, 0, F, F, F, F, F, F, F, F, F, F, F, F, 0x01, 0},
     kShort,
     kNone,
     &D::ReadCapacity16},
    {op::kServiceActionIn16,
     true,
     op::kSaGetLbaStatus,
     16,
     {0, 0, F, F, F, F, F, F, F, F, F, F, F, F, 0, 0},
     kShort,
     kNone,
     &D::GetLbaStatus},
    {op::kReportLuns,
     false,
     0,
     12,
     {0, 0, F, 0, 0, 0, F, F, F, F, 0, 0},
     kShort,
     kNone,
     &D::ReportLuns},
    {op::kMaintenanceIn,
     true,
     op::kSaReportSupportedOpcodes,
     12,
     {0, 0, 0x87, F, F, F, F, F, F, F, 0, 0},
     kShort,
     kNone,
     &D::ReportSupportedOpcodes},
    {op::kRead12, false, 0, 12, Block12(kDpoFua), kLong, kLayout12, &D::Read},
    {op::kWrite12, false, 0, 12, Block12(kDpoFua), kLong, kLayout12, &D::Write},
    {op::kWriteVerify12, false, 0, 12, Block12(kWriteVerifyFlags), kLong, kLayout12,
     &D::WriteAndVerify},
    {op::kVerify12, false, 0, 12, Block12(kVerifyFlags), kLong, kLayout12, &D::Verify},
    // PF is accepted either way: the pages sent are read in the standard page format; SP is
    // refused, as nothing is saved.
    {op::kModeSelect6, false, 0, 6, {0, 0x10, 0, 0, F, 0}, kShort, kNone, &D::ModeSelect},
    {op::kModeSelect10,
     false,
     0,
     10,
     {0, 0x10, 0, 0, 0, 0, 0, F, F, 0},
     kShort,
     kNone,
     &D::ModeSelect},
    {op::kReadDefectData10,
     false,
     0,
     10,
     {0, 0, 0x1F, 0, 0, 0, 0, F, F, 0},
     kShort,
     kNone,
     &D::ReadDefectData},
    {op::kReadDefectData12,
     false,
     0,
     12,
     {0, 0x1F, F, F, F, F, F, F, F, F, 0, 0},
     kShort,
     kNone,
     &D::ReadDefectData},
    // Third-party reservations are not offered: 3RDPTY and LONGID are refused.
    {op::kReserve6, false, 0, 6, {}, kShort, kNone, &D::Reserve},
    {op::kRelease6, false, 0, 6, {}, kShort, kNone, &D::Release},
    {op::kReserve10, false, 0, 10, {}, kShort, kNone, &D::Reserve},
    {op::kRelease10, false, 0, 10, {}, kShort, kNone, &D::Release},
    {op::kExtendedCopy,
     true,
     op::kSaExtendedCopyLid1,
     16,
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, F, F, F, F, 0, 0},
     kLong,
     kNone,
     &D::ExtendedCopy},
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

}  // namespace

std::span<const CommandInfo> SupportedCommands() {
  return kCommands;
}

bool OpcodeHasServiceActions(std::uint8_t opcode) {
  return opcode == op::kServiceActionIn16 || opcode == op::kMaintenanceIn ||
         opcode == op::kPersistentReserveIn || opcode == op::kPersistentReserveOut ||
         opcode == op::kSanitize || opcode == op::kExtendedCopy ||
         opcode == op::kReceiveCopyResults;
}

// SBC's commands allowed while a sanitize runs or after one failed: those that only describe
// the device. Every mode page this disk has is one of those SBC lets through.
bool AllowedDuringSanitize(std::span<const std::uint8_t> cdb) {
  switch (cdb[0]) {
    case op::kInquiry:
    case op::kReportLuns:
    case op::kRequestSense:
    case op::kReadCapacity10:
    case op::kModeSense6:
    case op::kModeSense10:
      return true;
    case op::kServiceActionIn16:
      return ServiceActionOf(cdb) == op::kSaReadCapacity16;
    case op::kMaintenanceIn:
      return ServiceActionOf(cdb) == op::kSaReportSupportedOpcodes;
    default:
      return false;
  }
}

bool ChangesMedium(std::uint8_t opcode) {
  switch (opcode) {
    case op::kWrite6:
    case op::kWrite10:
    case op::kWrite12:
    case op::kWrite16:
    case op::kWriteVerify10:
    case op::kWriteVerify12:
    case op::kWriteVerify16:
    case op::kWriteSame10:
    case op::kWriteSame16:
    case op::kUnmap:
    case op::kCompareAndWrite:
    case op::kOrWrite16:
    case op::kWriteAtomic16:
    case op::kSanitize:      // every service action, as SBC has it for a write-protected medium
    case op::kExtendedCopy:  // every copy target is this unit
      return true;
    default:
      return false;
  }
}

// SPC-4's and SBC-3's tables of commands allowed in the presence of persistent reservations.
// PERSISTENT RESERVE OUT and RESERVE/RELEASE pass here and apply their own rules.
Access ReservationAccess(std::span<const std::uint8_t> cdb) {
  switch (cdb[0]) {
    case op::kTestUnitReady:
    case op::kRequestSense:
    case op::kInquiry:
    case op::kReportLuns:
    case op::kMaintenanceIn:
    case op::kReadCapacity10:
    case op::kPersistentReserveIn:
    case op::kPersistentReserveOut:
    case op::kReserve6:
    case op::kRelease6:
    case op::kReserve10:
    case op::kRelease10:
      return Access::kAllowed;
    case op::kServiceActionIn16:
      return ServiceActionOf(cdb) == op::kSaReadCapacity16 ? Access::kAllowed : Access::kRead;
    case op::kStartStopUnit:  // starting the unit changes nothing
      return (cdb[4] & 0xF1) == 0x01 ? Access::kAllowed : Access::kWrite;
    case op::kPreventAllow:  // allowing removal changes nothing
      return (cdb[4] & 0x03) == 0 ? Access::kAllowed : Access::kWrite;
    case op::kRead6:
    case op::kRead10:
    case op::kRead12:
    case op::kRead16:
    case op::kVerify10:
    case op::kVerify12:
    case op::kVerify16:
    case op::kModeSense6:
    case op::kModeSense10:
    case op::kPrefetch10:
    case op::kPrefetch16:
    case op::kReadDefectData10:
    case op::kReadDefectData12:
      return Access::kRead;
    default:
      return Access::kWrite;
  }
}

std::uint16_t ServiceActionOf(std::span<const std::uint8_t> cdb) {
  if (cdb.size() < 2 || !OpcodeHasServiceActions(cdb[0])) return 0;
  return cdb[1] & 0x1F;
}

CommandLookup FindCommand(std::uint8_t opcode, std::uint16_t service_action) {
  CommandLookup found;
  for (const CommandInfo& c : kCommands) {
    if (c.opcode != opcode) continue;
    found.opcode_known = true;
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
