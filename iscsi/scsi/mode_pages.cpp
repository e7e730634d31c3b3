#include "iscsi/scsi/disk_device.h"
#include "iscsi/scsi/disk_internal.h"
#include "iscsi/scsi/scsi_codes.h"
#include "iscsi/scsi/sense.h"

namespace vandelor::iscsi::scsi {

void Disk::ModeSense(const ScsiRequest& q, ScsiResponse& r, std::vector<std::uint8_t>& d) const {
  const auto cdb = q.cdb;
  const bool ten = cdb[0] == op::kModeSense10;
  const bool dbd = (cdb[1] & 0x08) != 0;
  const bool llbaa = ten && (cdb[1] & 0x10) != 0;
  const std::uint8_t control = cdb[2] >> 6;
  const std::uint8_t page = cdb[2] & 0x3F;
  const std::uint8_t subpage = cdb[3];
  const std::uint32_t allocation = ten ? Get16(cdb, 7) : cdb[4];

  if (control == 3) {
    SetCheckCondition(r, sense_key::kIllegalRequest, asc::kSavingParametersNotSupported);
    SetFieldPointer(r, true, 2, 7);
    return;
  }
  const bool known_page = page == 0x08 || page == 0x0A || page == 0x1C || page == 0x3F;
  if (!known_page) {
    SetInvalidField(r, 2);
    return;
  }
  if (subpage != 0x00 && subpage != 0xFF) {
    SetInvalidField(r, 3);
    return;
  }

  const std::size_t header = ten ? 8 : 4;
  const std::size_t descriptor = dbd ? 0 : (llbaa ? 16 : 8);
  d.assign(header + descriptor, 0);
  d[ten ? 3 : 2] = 0x10;  // DPOFUA; not write-protected
  if (ten) {
    d[4] = llbaa && descriptor ? 0x01 : 0x00;
    Put16(&d[6], static_cast<std::uint32_t>(descriptor));
  } else {
    d[3] = static_cast<std::uint8_t>(descriptor);
  }
  if (descriptor == 8) {
    Put32(&d[header], Clamp32(blocks_));
    Put32(&d[header + 4], kBlockSize);  // density code 0 in the top byte
  } else if (descriptor == 16) {
    Put64(&d[header], blocks_);
    Put32(&d[header + 12], kBlockSize);
  }

  const bool changeable = control == 1;
  auto append = [&](std::uint8_t code, std::uint8_t length) -> std::uint8_t* {
    const std::size_t at = d.size();
    d.resize(at + 2 + length, 0);
    d[at] = code;
    d[at + 1] = length;
    return &d[at];
  };
  if (page == 0x08 || page == 0x3F) {
    // Writes land in the host's page cache before they reach the medium: a write cache that
    // is on, which SYNCHRONIZE CACHE and FUA flush.
    std::uint8_t* p = append(0x08, 0x12);
    if (!changeable) p[2] = 0x04;  // WCE
  }
  if (page == 0x0A || page == 0x3F) {
    std::uint8_t* p = append(0x0A, 0x0A);
    if (!changeable) p[3] = 0x10;  // unrestricted reordering of simple tasks
  }
  if (page == 0x1C || page == 0x3F) {
    std::uint8_t* p = append(0x1C, 0x0A);
    if (!changeable) p[2] = 0x08;  // DEXCPT: no informational exceptions are reported
  }
  if (ten) {
    Put16(&d[0], static_cast<std::uint32_t>(d.size() - 2));
  } else {
    d[0] = static_cast<std::uint8_t>(d.size() - 1);
  }
  FinishDataIn(r, d, allocation);
}

}  // namespace vandelor::iscsi::scsi
