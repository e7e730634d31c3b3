#include "iscsi/scsi/command_table.h"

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

const CommandInfo kCommands[] = {
    {op::kTestUnitReady, false, 0, 6, {}, kShort},
    {op::kRequestSense, false, 0, 6, {0, 0, 0, 0, F, 0}, kShort},
    {op::kRead6, false, 0, 6, {0, 0x1F, F, F, F, 0}, kLong},
    {op::kWrite6, false, 0, 6, {0, 0x1F, F, F, F, 0}, kLong},
    {op::kInquiry, false, 0, 6, {0, 0x01, F, F, F, 0}, kShort},
    {op::kModeSense6, false, 0, 6, {0, 0x08, F, F, F, 0}, kShort},
    // LOEJ is left out: the medium cannot be removed, so there is nothing to load or eject.
    {op::kStartStopUnit, false, 0, 6, {0, 0x01, 0, 0x0F, 0xF5, 0}, kLong},
    {op::kPreventAllow, false, 0, 6, {0, 0, 0, 0, 0x03, 0}, kShort},
    {op::kReadCapacity10, false, 0, 10, {0, 0, F, F, F, F, 0, 0, 0x01, 0}, kShort},
    {op::kRead10, false, 0, 10, Block10(kDpoFua), kLong},
    {op::kWrite10, false, 0, 10, Block10(kDpoFua), kLong},
    {op::kWriteVerify10, false, 0, 10, Block10(kWriteVerifyFlags), kLong},
    {op::kVerify10, false, 0, 10, Block10(kVerifyFlags), kLong},
    {op::kPrefetch10, false, 0, 10, Block10(kImmed), kLong},
    {op::kSyncCache10, false, 0, 10, Block10(kImmed), kLong},
    {op::kWriteSame10, false, 0, 10, Block10(0x08), kLong},
    {op::kUnmap, false, 0, 10, {0, 0, 0, 0, 0, 0, 0x1F, F, F, 0}, kLong},
    {op::kModeSense10, false, 0, 10, {0, 0x18, F, F, 0, 0, 0, F, F, 0}, kShort},
    {op::kRead16, false, 0, 16, Block16(kDpoFua), kLong},
    {op::kCompareAndWrite,
     false,
     0,
     16,
     {0, kDpoFua, F, F, F, F, F, F, F, F, 0, 0, 0, F, 0x1F, 0},
     kLong},
    {op::kWrite16, false, 0, 16, Block16(kDpoFua), kLong},
    {op::kWriteVerify16, false, 0, 16, Block16(kWriteVerifyFlags), kLong},
    {op::kVerify16, false, 0, 16, Block16(kVerifyFlags), kLong},
    {op::kPrefetch16, false, 0, 16, Block16(kImmed), kLong},
    {op::kSyncCache16, false, 0, 16, Block16(kImmed), kLong},
    {op::kWriteSame16, false, 0, 16, Block16(0x09), kLong},
    {op::kServiceActionIn16,
     true,
     op::kSaReadCapacity16,
     16,
     {0, 0, F, F, F, F, F, F, F, F, F, F, F, F, 0x01, 0},
     kShort},
    {op::kServiceActionIn16,
     true,
     op::kSaGetLbaStatus,
     16,
     {0, 0, F, F, F, F, F, F, F, F, F, F, F, F, 0, 0},
     kShort},
    {op::kReportLuns, false, 0, 12, {0, 0, F, 0, 0, 0, F, F, F, F, 0, 0}, kShort},
    {op::kMaintenanceIn,
     true,
     op::kSaReportSupportedOpcodes,
     12,
     {0, 0, 0x87, F, F, F, F, F, F, F, 0, 0},
     kShort},
    {op::kRead12, false, 0, 12, Block12(kDpoFua), kLong},
    {op::kWrite12, false, 0, 12, Block12(kDpoFua), kLong},
    {op::kWriteVerify12, false, 0, 12, Block12(kWriteVerifyFlags), kLong},
    {op::kVerify12, false, 0, 12, Block12(kVerifyFlags), kLong},
};

}  // namespace

std::span<const CommandInfo> SupportedCommands() {
  return kCommands;
}

bool OpcodeHasServiceActions(std::uint8_t opcode) {
  return opcode == op::kServiceActionIn16 || opcode == op::kMaintenanceIn;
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
