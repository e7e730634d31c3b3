// MODE SENSE: the mode parameter header, the block descriptor and the pages of a table.
#include "iscsi/scsi/disk_device.h"
#include "iscsi/scsi/scsi_codes.h"
#include "iscsi/scsi/sense.h"

namespace vandelor::iscsi::scsi {
namespace {

constexpr std::uint8_t kAllPages = 0x3F;

struct ModePage {
  std::uint8_t code;
  std::uint8_t length;  // page length after its 2-byte header
  // Fills the page's current values; the changeable mask stays zero: nothing can be changed.
  void (*current)(std::uint8_t* page);
};

// Writes land in the host's page cache before they reach the medium: a write cache that is
// on, which SYNCHRONIZE CACHE and FUA flush.
void Caching(std::uint8_t* p) {
  p[2] = 0x04;  // WCE
}

void Control(std::uint8_t* p) {
  p[3] = 0x10;  // unrestricted reordering of simple tasks
}

void InformationalExceptions(std::uint8_t* p) {
  p[2] = 0x08;  // DEXCPT: no informational exceptions are reported
}

constexpr ModePage kModePages[] = {
    {0x08, 0x12, Caching},
    {0x0A, 0x0A, Control},
    {0x1C, 0x0A, InformationalExceptions},
};

bool KnownPage(std::uint8_t code) {
  if (code == kAllPages) return true;
  for (const ModePage& page : kModePages) {
    if (page.code == code) return true;
  }
  return false;
}

// The mode parameter header and, unless DBD, the short or long block descriptor.
void PutHeader(Bytes& d, bool ten, bool dbd, bool llbaa, std::uint64_t blocks) {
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
    Put32(&d[header], Clamp32(blocks));
    Put32(&d[header + 4], kBlockSize);  // density code 0 in the top byte
  } else if (descriptor == 16) {
    Put64(&d[header], blocks);
    Put32(&d[header + 12], kBlockSize);
  }
}

void AppendPages(Bytes& d, std::uint8_t code, bool changeable) {
  for (const ModePage& page : kModePages) {
    if (code != kAllPages && code != page.code) continue;
    const std::size_t at = d.size();
    d.resize(at + 2 + page.length, 0);
    d[at] = page.code;
    d[at + 1] = page.length;
    if (!changeable) page.current(&d[at]);
  }
}

}  // namespace

void Disk::ModeSense(const ScsiRequest& q, const Range&, ScsiResponse& r, Bytes& d) {
  const auto cdb = q.cdb;
  const bool ten = cdb[0] == op::kModeSense10;
  const std::uint8_t control = cdb[2] >> 6;
  const std::uint8_t page = cdb[2] & 0x3F;
  const std::uint8_t subpage = cdb[3];
  if (control == 3) {
    SetCheckCondition(r, sense_key::kIllegalRequest, asc::kSavingParametersNotSupported);
    SetFieldPointer(r, true, 2, 7);
    return;
  }
  if (!KnownPage(page)) {
    SetInvalidField(r, 2);
    return;
  }
  if (subpage != 0x00 && subpage != 0xFF) {
    SetInvalidField(r, 3);
    return;
  }
  const bool dbd = (cdb[1] & 0x08) != 0;
  const bool llbaa = ten && (cdb[1] & 0x10) != 0;
  PutHeader(d, ten, dbd, llbaa, blocks_);
  AppendPages(d, page, control == 1);
  if (ten) {
    Put16(&d[0], static_cast<std::uint32_t>(d.size() - 2));
  } else {
    d[0] = static_cast<std::uint8_t>(d.size() - 1);
  }
  FinishDataIn(r, d, ten ? Get16(cdb, 7) : cdb[4]);
}

}  // namespace vandelor::iscsi::scsi
