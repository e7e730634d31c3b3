// The vital product data pages INQUIRY returns with EVPD set.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace vandelor::iscsi::scsi {

// What the pages tell of this device beyond the fixed limits.
struct VpdFacts {
  std::array<char, 16> serial{};  // unit serial number, also in the T10 designator
  std::uint64_t naa = 0;          // NAA locally assigned designator
  // Blocks per unit of allocation: the granularity reported for transfers and unmapping, and
  // the physical block READ CAPACITY(16) reports, so initiators align their I/O to it.
  std::uint32_t allocation_blocks = 1;
};

// Replaces d with the whole page (header included); false when the device has no such page.
bool BuildVpdPage(std::uint8_t code, const VpdFacts& facts, std::vector<std::uint8_t>& d);

}  // namespace vandelor::iscsi::scsi
