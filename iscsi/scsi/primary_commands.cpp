#include "iscsi/scsi/command_table.h"
#include "iscsi/scsi/disk_device.h"
#include "iscsi/scsi/disk_internal.h"
#include "iscsi/scsi/scsi_codes.h"
#include "iscsi/scsi/sense.h"

namespace vandelor::iscsi::scsi {

void Disk::StandardInquiry(Bytes& d, bool present) const {
  d.assign(96, 0);
  d[0] = present ? 0x00 : 0x7F;  // direct access block device / no unit here
  d[2] = 0x06;                   // SPC-4
  d[3] = 0x12;                   // HISUP, response data format 2
  d[4] = static_cast<std::uint8_t>(d.size() - 5);
  d[5] = 0x08;  // 3PC: EXTENDED COPY
  d[7] = 0x02;  // CMDQUE
  PutAscii(&d[8], 8, kVendor);
  PutAscii(&d[16], 16, kProduct);
  PutAscii(&d[32], 4, kRevision);
  // Version descriptors: SAM-5, iSCSI, SPC-4, SBC-3.
  Put16(&d[58], 0x00A0);
  Put16(&d[60], 0x0960);
  Put16(&d[62], 0x0460);
  Put16(&d[64], 0x04C0);
  // TPGS 01b: a unit that gateways on several hosts serve has implicit asymmetric access.
  if (gateways_ != nullptr && present) d[5] |= 0x10;
}

void Disk::TestUnitReady(const ScsiRequest&, const Range&, ScsiResponse&, Bytes&) {}

void Disk::Inquiry(const ScsiRequest& q, const Range&, ScsiResponse& r, Bytes& d) {
  const auto cdb = q.cdb;
  const bool evpd = (cdb[1] & 0x01) != 0;
  const std::uint8_t page = cdb[2];
  const bool present = q.lun == lun_;
  if (!evpd) {
    if (page != 0) {
      SetInvalidField(r, 2);
      return;
    }
    StandardInquiry(d, present);
  } else if (!BuildVpdPage(page, facts_, d)) {
    SetInvalidField(r, 2);
    return;
  } else if (page == 0x83 && gateways_ != nullptr && present) {
    AppendPortDesignators(q.nexus, d);
  }
  if (!present) d[0] = 0x7F;
  FinishDataIn(r, d, Get16(cdb, 3));
}

void Disk::RequestSense(const ScsiRequest& q, const Range&, ScsiResponse& r, Bytes& d) {
  ScsiResponse pending;
  const bool present = q.lun == lun_;
  if (!present) {
    SetCheckCondition(pending, sense_key::kIllegalRequest, asc::kLogicalUnitNotSupported);
  } else if (!TakeUnitAttention(q.nexus, pending) && !sanitize_.Sense(pending)) {
    SetCheckCondition(pending, sense_key::kNoSense, asc::kNoAdditionalSense);
  }
  d.assign(pending.sense.begin(), pending.sense.begin() + pending.sense_length);
  FinishDataIn(r, d, q.cdb[4]);
}

void Disk::ReportLuns(const ScsiRequest& q, const Range&, ScsiResponse& r, Bytes& d) {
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

namespace {

void PutTimeouts(const CommandInfo& c, Bytes& d) {
  const std::size_t at = d.size();
  d.resize(at + 12, 0);
  Put16(&d[at], 0x0A);
  Put32(&d[at + 4], c.nominal_timeout);
  Put32(&d[at + 8], c.nominal_timeout);
}

// Every command the unit offers, with its timeouts when asked.
void AllCommands(bool timeouts, bool gateways, Bytes& d) {
  d.assign(4, 0);
  for (const CommandInfo& c : SupportedCommands()) {
    if (c.facts.needs_gateways && !gateways) continue;
    const std::size_t at = d.size();
    d.resize(at + 8, 0);
    d[at] = c.opcode;
    Put16(&d[at + 2], c.service_action);
    d[at + 5] = static_cast<std::uint8_t>((timeouts ? 0x02 : 0) | (c.has_service_action ? 1 : 0));
    Put16(&d[at + 6], c.cdb_length);
    if (timeouts) PutTimeouts(c, d);
  }
  Put32(&d[0], static_cast<std::uint32_t>(d.size() - 4));
}

// The command one REPORTING OPTIONS value asks about; false when the request is invalid.
bool FindRequested(std::uint8_t options, std::uint8_t opcode, std::uint16_t action,
                   const CommandInfo*& found) {
  const bool has_actions = OpcodeHasServiceActions(opcode);
  switch (options) {
    case 1:  // by operation code alone
      if (has_actions) return false;
      found = FindCommand(opcode, 0).info;
      return true;
    case 2:  // by operation code and service action
      if (!has_actions) return false;
      found = FindCommand(opcode, action).info;
      return true;
    case 3:  // either: the service action counts only where the opcode has them
      found = FindCommand(opcode, has_actions ? action : 0).info;
      return true;
    default:
      return false;
  }
}

}  // namespace

void Disk::ReportSupportedOpcodes(const ScsiRequest& q, const Range&, ScsiResponse& r, Bytes& d) {
  const auto cdb = q.cdb;
  const bool timeouts = (cdb[2] & 0x80) != 0;
  const std::uint8_t options = cdb[2] & 0x07;
  const std::uint32_t allocation = Get32(cdb, 6);
  if (options == 0) {
    AllCommands(timeouts, gateways_ != nullptr, d);
    FinishDataIn(r, d, allocation);
    return;
  }
  const CommandInfo* found = nullptr;
  if (!FindRequested(options, cdb[3], Get16(cdb, 4), found)) {
    SetInvalidField(r, 2);
    return;
  }
  if (found != nullptr && found->facts.needs_gateways && gateways_ == nullptr) found = nullptr;
  d.assign(4, 0);
  if (found == nullptr) {
    d[1] = 0x01;  // not supported
  } else {
    d[1] =
        static_cast<std::uint8_t>((timeouts ? 0x80 : 0) | 0x03);  // supported as the standard says
    Put16(&d[2], found->cdb_length);
    const auto usage = UsageData(*found);
    d.insert(d.end(), usage.begin(), usage.begin() + found->cdb_length);
    if (timeouts) PutTimeouts(*found, d);
  }
  FinishDataIn(r, d, allocation);
}

void Disk::PreventAllow(const ScsiRequest& q, const Range&, ScsiResponse&, Bytes&) {
  nexuses_.SetPreventRemoval(q.nexus, (q.cdb[4] & 0x03) != 0);
}

}  // namespace vandelor::iscsi::scsi
