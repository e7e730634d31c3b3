// MODE SENSE and MODE SELECT: the mode parameter header, the block descriptor and the pages of
// a table. MODE SELECT takes the current values back unchanged and the control page's SWP bit;
// anything else it refuses, pointing at the first byte that differs.
#include "iscsi/scsi/disk_device.h"
#include "iscsi/scsi/scsi_codes.h"
#include "iscsi/scsi/sense.h"

namespace vandelor::iscsi::scsi {
namespace {

constexpr std::uint8_t kAllPages = 0x3F;

constexpr std::uint8_t kControlPage = 0x0A;
constexpr std::uint8_t kSwp = 0x08;  // control page byte 4: software write protect

struct ModePage {
  std::uint8_t code;
  std::uint8_t length;  // page length after its 2-byte header
  // Fills the page's current values (the whole page, header included).
  void (*current)(std::uint8_t* page, bool write_protected);
  // Fills the mask of the bits MODE SELECT may change.
  void (*changeable)(std::uint8_t* page);
};

// Writes land in the host's page cache before they reach the medium: a write cache that is
// on, which SYNCHRONIZE CACHE and FUA flush.
void Caching(std::uint8_t* p, bool) {
  p[2] = 0x04;  // WCE
}

void Control(std::uint8_t* p, bool write_protected) {
  p[3] = 0x10;  // unrestricted reordering of simple tasks
  if (write_protected) p[4] = kSwp;
}

void ControlChangeable(std::uint8_t* p) {
  p[4] = kSwp;
}

void InformationalExceptions(std::uint8_t* p, bool) {
  p[2] = 0x08;  // DEXCPT: no informational exceptions are reported
}

void NothingChangeable(std::uint8_t*) {}

constexpr ModePage kModePages[] = {
    {0x08, 0x12, Caching, NothingChangeable},
    {kControlPage, 0x0A, Control, ControlChangeable},
    {0x1C, 0x0A, InformationalExceptions, NothingChangeable},
};

const ModePage* FindPage(std::uint8_t code) {
  for (const ModePage& page : kModePages) {
    if (page.code == code) return &page;
  }
  return nullptr;
}

bool KnownPage(std::uint8_t code) {
  return code == kAllPages || FindPage(code) != nullptr;
}

// The mode parameter header and, unless DBD, the short or long block descriptor.
void PutHeader(Bytes& d, bool ten, bool dbd, bool llbaa, std::uint64_t blocks,
               bool write_protected) {
  const std::size_t header = ten ? 8 : 4;
  const std::size_t descriptor = dbd ? 0 : (llbaa ? 16 : 8);
  d.assign(header + descriptor, 0);
  d[ten ? 3 : 2] = static_cast<std::uint8_t>(0x10 | (write_protected ? 0x80 : 0));  // DPOFUA, WP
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

void AppendPages(Bytes& d, std::uint8_t code, bool changeable, bool write_protected) {
  for (const ModePage& page : kModePages) {
    if (code != kAllPages && code != page.code) continue;
    const std::size_t at = d.size();
    d.resize(at + 2 + page.length, 0);
    d[at] = page.code;
    d[at + 1] = page.length;
    if (changeable) {
      page.changeable(&d[at]);
    } else {
      page.current(&d[at], write_protected);
    }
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
  const bool write_protected = write_protected_.load(std::memory_order_relaxed);
  // WP: the medium cannot be written, whether the image is read-only or SWP is set.
  PutHeader(d, ten, dbd, llbaa, blocks_, read_only_ || write_protected);
  AppendPages(d, page, control == 1, write_protected);
  if (ten) {
    Put16(&d[0], static_cast<std::uint32_t>(d.size() - 2));
  } else {
    d[0] = static_cast<std::uint8_t>(d.size() - 1);
  }
  FinishDataIn(r, d, ten ? Get16(cdb, 7) : cdb[4]);
}

namespace {

void SetListError(ScsiResponse& r, std::size_t byte) {
  SetCheckCondition(r, sense_key::kIllegalRequest, asc::kInvalidFieldInParameterList);
  SetFieldPointer(r, false, static_cast<std::uint16_t>(byte));
}

// A block descriptor may restate the capacity (or give 0 blocks) and the block size, nothing
// else. Returns the offset of a refused byte, or 0.
std::size_t CheckBlockDescriptor(std::span<const std::uint8_t> list, std::size_t at,
                                 std::size_t length, std::uint64_t blocks) {
  if (length == 8) {
    const std::uint32_t count = Get32(list, at);
    if (count != 0 && count != Clamp32(blocks)) return at;
    if (Get32(list, at + 4) != kBlockSize) return at + 5;
  } else if (length == 16) {
    const std::uint64_t count = Get64(list, at);
    if (count != 0 && count != blocks) return at;
    if (Get32(list, at + 12) != kBlockSize) return at + 12;
  } else if (length != 0) {
    return at;
  }
  return 0;
}

}  // namespace

void Disk::ModeSelect(const ScsiRequest& q, const Range&, ScsiResponse& r, Bytes&) {
  const auto cdb = q.cdb;
  const bool ten = cdb[0] == op::kModeSelect10;
  const std::uint32_t length = ten ? Get16(cdb, 7) : cdb[4];
  r.wanted_length = length;
  if (q.data_out.size() < length) {
    SetShortDataOut(r);
    return;
  }
  const auto list = q.data_out.first(length);
  const std::size_t header = ten ? 8 : 4;
  if (length == 0) return;
  if (length < header) {
    SetCheckCondition(r, sense_key::kIllegalRequest, asc::kParameterListLengthError);
    return;
  }
  const std::size_t descriptors = ten ? Get16(list, 6) : list[3];
  if (header + descriptors > length) {
    SetListError(r, ten ? 6 : 3);
    return;
  }
  if (const std::size_t bad = CheckBlockDescriptor(list, header, descriptors, blocks_)) {
    SetListError(r, bad);
    return;
  }
  SelectPages(q.nexus, list, header + descriptors, r);
}

// Checks every page before taking any, so a refused list changes nothing.
void Disk::SelectPages(NexusId from, std::span<const std::uint8_t> list, std::size_t at,
                       ScsiResponse& r) {
  bool write_protected = write_protected_.load(std::memory_order_relaxed);
  const bool before = write_protected;
  for (std::size_t i = at; i < list.size();) {
    const ModePage* page = FindPage(list[i] & 0x3F);
    // SPF (subpages) is refused; PS is reserved here and ignored.
    if (page == nullptr || (list[i] & 0x40) != 0) return SetListError(r, i);
    if (i + 2 > list.size() || list[i + 1] != page->length) return SetListError(r, i + 1);
    if (i + 2 + page->length > list.size()) return SetListError(r, i + 1);
    std::uint8_t current[2 + 0x12] = {};
    std::uint8_t changeable[2 + 0x12] = {};
    page->current(current, write_protected);
    page->changeable(changeable);
    for (std::size_t b = 2; b < 2u + page->length; ++b) {
      if ((list[i + b] ^ current[b]) & ~changeable[b]) return SetListError(r, i + b);
    }
    if (page->code == kControlPage) write_protected = (list[i + 4] & kSwp) != 0;
    i += 2 + page->length;
  }
  if (write_protected == before) return;
  write_protected_.store(write_protected, std::memory_order_relaxed);
  nexuses_.RaiseForOthers(from, asc::kModeParametersChanged);
}

}  // namespace vandelor::iscsi::scsi
