#include "iscsi/scsi/vpd_pages.h"

#include <cstring>
#include <iterator>

#include "iscsi/scsi/disk_device.h"
#include "iscsi/scsi/disk_internal.h"
#include "iscsi/scsi/extended_copy.h"
#include "iscsi/scsi/scsi_codes.h"

namespace vandelor::iscsi::scsi {
namespace {

using PageBuilder = void (*)(const VpdFacts& facts, std::vector<std::uint8_t>& d);

struct VpdPage {
  std::uint8_t code;
  PageBuilder build;  // appends the page's body after its 4-byte header
};

// The body of `length` bytes after the header, zeroed.
std::uint8_t* Body(std::vector<std::uint8_t>& d, std::size_t length) {
  d.resize(4 + length, 0);
  return &d[4];
}

void SupportedPages(const VpdFacts& facts, std::vector<std::uint8_t>& d);

void UnitSerialNumber(const VpdFacts& facts, std::vector<std::uint8_t>& d) {
  std::memcpy(Body(d, facts.serial.size()), facts.serial.data(), facts.serial.size());
}

// NAA locally assigned (binary), then a T10 vendor identifier (ASCII); both derive from the
// image's resolved path and the LUN, so they stay the same across restarts.
void DeviceIdentification(const VpdFacts& facts, std::vector<std::uint8_t>& d) {
  constexpr std::size_t kNaa = 4 + 8;
  const std::size_t t10 = 4 + 8 + facts.serial.size();
  std::uint8_t* p = Body(d, kNaa + t10);
  p[0] = 0x01;  // binary
  p[1] = 0x03;  // associated with the logical unit, NAA
  p[3] = 8;
  Put64(p + 4, facts.naa);
  p += kNaa;
  p[0] = 0x02;  // ASCII
  p[1] = 0x01;  // T10 vendor identification
  p[3] = static_cast<std::uint8_t>(t10 - 4);
  PutAscii(p + 4, 8, kVendor);
  std::memcpy(p + 12, facts.serial.data(), facts.serial.size());
}

void BlockLimits(const VpdFacts& facts, std::vector<std::uint8_t>& d) {
  Body(d, 0x3C);
  std::uint8_t* p = d.data();  // offsets below count from the page's start
  // WSNZ 0: WRITE SAME with zero blocks writes to the end of the medium.
  p[5] = static_cast<std::uint8_t>(kMaxCompareAndWriteBlocks);
  Put16(&p[6], facts.allocation_blocks);
  Put32(&p[8], kMaxTransferBlocks);
  Put32(&p[12], kMaxTransferBlocks);
  Put32(&p[20], kMaxUnmapBlocks);
  Put32(&p[24], kMaxUnmapDescriptors);
  Put32(&p[28], facts.allocation_blocks);
  Put32(&p[32], 0x80000000u);  // UGAVALID, alignment 0
  Put64(&p[36], kMaxWriteSameBlocks);
  // WRITE ATOMIC: any alignment and granularity, no atomic boundaries.
  Put32(&p[44], kMaxAtomicBlocks);
}

void BlockDeviceCharacteristics(const VpdFacts&, std::vector<std::uint8_t>& d) {
  std::uint8_t* p = Body(d, 0x3C);
  Put16(p, 0x0001);  // non-rotating medium
  // WABEREQ 01b: after a sanitize block erase, reads complete with GOOD (and zeros). WACEREQ
  // stays 0: there is no cryptographic erase.
  p[3] = 0x40;
}

void LogicalBlockProvisioning(const VpdFacts&, std::vector<std::uint8_t>& d) {
  std::uint8_t* p = Body(d, 4);
  // UNMAP, WRITE SAME (16) and (10) with UNMAP; deallocated blocks read as zeros.
  p[1] = 0x80 | 0x40 | 0x20 | 0x04;
  p[2] = 0x02;  // thin provisioned
}

// EXTENDED COPY's commands and limits.
void ThirdPartyCopy(const VpdFacts&, std::vector<std::uint8_t>& d) {
  xcopy::AppendThirdPartyCopyDescriptors(d);
}

// In ascending order, as the supported pages page lists them.
constexpr VpdPage kPages[] = {
    {0x00, SupportedPages},           {0x80, UnitSerialNumber}, {0x83, DeviceIdentification},
    {0x8F, ThirdPartyCopy},           {0xB0, BlockLimits},      {0xB1, BlockDeviceCharacteristics},
    {0xB2, LogicalBlockProvisioning},
};

void SupportedPages(const VpdFacts&, std::vector<std::uint8_t>& d) {
  std::uint8_t* p = Body(d, std::size(kPages));
  for (const VpdPage& page : kPages) *p++ = page.code;
}

}  // namespace

bool BuildVpdPage(std::uint8_t code, const VpdFacts& facts, std::vector<std::uint8_t>& d) {
  for (const VpdPage& page : kPages) {
    if (page.code != code) continue;
    d.assign(4, 0);
    d[1] = code;
    page.build(facts, d);
    Put16(&d[2], static_cast<std::uint32_t>(d.size() - 4));
    return true;
  }
  return false;
}

}  // namespace vandelor::iscsi::scsi
