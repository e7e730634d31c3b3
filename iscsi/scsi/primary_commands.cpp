#include "iscsi/scsi/command_table.h"
#include "iscsi/scsi/disk_device.h"
#include "iscsi/scsi/disk_internal.h"
#include "iscsi/scsi/scsi_codes.h"
#include "iscsi/scsi/sense.h"

namespace vandelor::iscsi::scsi {

void Disk::StandardInquiry(std::vector<std::uint8_t>& d, bool present) const {
  d.assign(96, 0);
  d[0] = present ? 0x00 : 0x7F;  // direct access block device / no unit here
  d[2] = 0x06;                   // SPC-4
  d[3] = 0x12;                   // HISUP, response data format 2
  d[4] = static_cast<std::uint8_t>(d.size() - 5);
  d[7] = 0x02;  // CMDQUE
  PutAscii(&d[8], 8, kVendor);
  PutAscii(&d[16], 16, kProduct);
  PutAscii(&d[32], 4, kRevision);
  // Version descriptors: SAM-5, iSCSI, SPC-4, SBC-3.
  Put16(&d[58], 0x00A0);
  Put16(&d[60], 0x0960);
  Put16(&d[62], 0x0460);
  Put16(&d[64], 0x04C0);
}

void Disk::Inquiry(const ScsiRequest& q, ScsiResponse& r, std::vector<std::uint8_t>& d,
                   bool present) {
  const auto cdb = q.cdb;
  const bool evpd = (cdb[1] & 0x01) != 0;
  const std::uint8_t page = cdb[2];
  const std::uint16_t allocation = Get16(cdb, 3);
  if (!evpd) {
    if (page != 0) {
      SetInvalidField(r, 2);
      return;
    }
    StandardInquiry(d, present);
    FinishDataIn(r, d, allocation);
    return;
  }
  auto header = [&](std::size_t length) {
    d.assign(4 + length, 0);
    d[1] = page;
    Put16(&d[2], static_cast<std::uint32_t>(length));
  };
  switch (page) {
    case 0x00: {
      static constexpr std::uint8_t kPages[] = {0x00, 0x80, 0x83, 0xB0, 0xB1, 0xB2};
      header(sizeof(kPages));
      std::memcpy(&d[4], kPages, sizeof(kPages));
      break;
    }
    case 0x80:
      header(sizeof(serial_));
      std::memcpy(&d[4], serial_, sizeof(serial_));
      break;
    case 0x83: {
      // NAA locally assigned (binary), then a T10 vendor identifier (ASCII); both derive from
      // the image's resolved path and the LUN, so they stay the same across restarts.
      constexpr std::size_t kNaa = 4 + 8;
      constexpr std::size_t kT10 = 4 + 8 + sizeof(serial_);
      header(kNaa + kT10);
      std::uint8_t* p = &d[4];
      p[0] = 0x01;  // binary
      p[1] = 0x03;  // associated with the logical unit, NAA
      p[3] = 8;
      Put64(p + 4, naa_);
      p += kNaa;
      p[0] = 0x02;  // ASCII
      p[1] = 0x01;  // T10 vendor identification
      p[3] = static_cast<std::uint8_t>(kT10 - 4);
      PutAscii(p + 4, 8, kVendor);
      std::memcpy(p + 12, serial_, sizeof(serial_));
      break;
    }
    case 0xB0:
      header(0x3C);
      d[4] = 0x01;  // WSNZ: WRITE SAME with zero blocks is refused
      d[5] = static_cast<std::uint8_t>(kMaxCompareAndWriteBlocks);
      Put16(&d[6], allocation_blocks_);
      Put32(&d[8], kMaxTransferBlocks);
      Put32(&d[12], kMaxTransferBlocks);
      Put32(&d[20], kMaxUnmapBlocks);
      Put32(&d[24], kMaxUnmapDescriptors);
      Put32(&d[28], allocation_blocks_);
      Put32(&d[32], 0x80000000u);  // UGAVALID, alignment 0
      Put64(&d[36], kMaxWriteSameBlocks);
      break;
    case 0xB1:
      header(0x3C);
      Put16(&d[4], 0x0001);  // non-rotating medium
      break;
    case 0xB2:
      header(4);
      // UNMAP, WRITE SAME (16) and (10) with UNMAP; deallocated blocks read as zeros.
      d[5] = 0x80 | 0x40 | 0x20 | 0x04;
      d[6] = 0x02;  // thin provisioned
      break;
    default:
      SetInvalidField(r, 2);
      return;
  }
  if (!present) d[0] = 0x7F;
  FinishDataIn(r, d, allocation);
}

void Disk::RequestSense(const ScsiRequest& q, ScsiResponse& r, std::vector<std::uint8_t>& d,
                        bool present) {
  ScsiResponse pending;
  if (!present) {
    SetCheckCondition(pending, sense_key::kIllegalRequest, asc::kLogicalUnitNotSupported);
  } else if (!TakeUnitAttention(q.nexus, pending)) {
    SetCheckCondition(pending, sense_key::kNoSense, asc::kNoAdditionalSense);
  }
  d.assign(pending.sense.begin(), pending.sense.begin() + pending.sense_length);
  FinishDataIn(r, d, q.cdb[4]);
}

void Disk::ReportLuns(const ScsiRequest& q, ScsiResponse& r, std::vector<std::uint8_t>& d) const {
  const auto cdb = q.cdb;
  const std::uint8_t select = cdb[2];
  if (select > 0x02) {
    SetInvalidField(r, 2);
    return;
  }
  const bool list_ours = select != 0x01;  // 01h asks for well-known LUNs only: there are none
  d.assign(list_ours ? 16 : 8, 0);
  if (list_ours) {
    Put32(&d[0], 8);
    if (lun_ < 256) {
      d[9] = static_cast<std::uint8_t>(lun_);  // peripheral device addressing, bus 0
    } else {
      d[8] = static_cast<std::uint8_t>(0x40 | (lun_ >> 8));  // flat space addressing
      d[9] = static_cast<std::uint8_t>(lun_);
    }
  }
  FinishDataIn(r, d, Get32(cdb, 6));
}

void Disk::ReportSupportedOpcodes(const ScsiRequest& q, ScsiResponse& r,
                                  std::vector<std::uint8_t>& d) const {
  const auto cdb = q.cdb;
  const bool timeouts = (cdb[2] & 0x80) != 0;
  const std::uint8_t options = cdb[2] & 0x07;
  const std::uint8_t requested_opcode = cdb[3];
  const std::uint16_t requested_action = Get16(cdb, 4);
  const std::uint32_t allocation = Get32(cdb, 6);

  auto put_timeouts = [&](const CommandInfo& c) {
    const std::size_t at = d.size();
    d.resize(at + 12, 0);
    Put16(&d[at], 0x0A);
    Put32(&d[at + 4], c.nominal_timeout);
    Put32(&d[at + 8], c.nominal_timeout);
  };

  if (options == 0) {
    d.assign(4, 0);
    for (const CommandInfo& c : SupportedCommands()) {
      const std::size_t at = d.size();
      d.resize(at + 8, 0);
      d[at] = c.opcode;
      Put16(&d[at + 2], c.service_action);
      d[at + 5] = static_cast<std::uint8_t>((timeouts ? 0x02 : 0) | (c.has_service_action ? 1 : 0));
      Put16(&d[at + 6], c.cdb_length);
      if (timeouts) put_timeouts(c);
    }
    Put32(&d[0], static_cast<std::uint32_t>(d.size() - 4));
    FinishDataIn(r, d, allocation);
    return;
  }

  const bool has_actions = OpcodeHasServiceActions(requested_opcode);
  const CommandInfo* found = nullptr;
  switch (options) {
    case 1:  // by operation code alone
      if (has_actions) {
        SetInvalidField(r, 2);
        return;
      }
      found = FindCommand(requested_opcode, 0).info;
      break;
    case 2:  // by operation code and service action
      if (!has_actions) {
        SetInvalidField(r, 2);
        return;
      }
      found = FindCommand(requested_opcode, requested_action).info;
      break;
    case 3:  // either: the service action counts only where the opcode has them
      found = FindCommand(requested_opcode, has_actions ? requested_action : 0).info;
      break;
    default:
      SetInvalidField(r, 2);
      return;
  }
  d.assign(4, 0);
  if (found == nullptr) {
    d[1] = 0x01;  // not supported
  } else {
    d[1] =
        static_cast<std::uint8_t>((timeouts ? 0x80 : 0) | 0x03);  // supported as the standard says
    Put16(&d[2], found->cdb_length);
    const auto usage = UsageData(*found);
    d.insert(d.end(), usage.begin(), usage.begin() + found->cdb_length);
    if (timeouts) put_timeouts(*found);
  }
  FinishDataIn(r, d, allocation);
}

void Disk::PreventAllow(const ScsiRequest& q, ScsiResponse& r) {
  (void)r;
  std::lock_guard lock(nexus_mutex_);
  const auto it = nexuses_.find(q.nexus);
  if (it != nexuses_.end()) it->second.prevent_removal = (q.cdb[4] & 0x03) != 0;
}

}  // namespace vandelor::iscsi::scsi
