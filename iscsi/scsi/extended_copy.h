// EXTENDED COPY (LID1) as this copy manager offers it: block-to-block segments between copy
// targets that all are this logical unit, named by its NAA designator. The limits below are
// what the third-party copy VPD page and RECEIVE COPY RESULTS advertise, and what the parser
// and the device enforce. Plain values and functions, no I/O.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace vandelor::iscsi::scsi::xcopy {

inline constexpr std::uint8_t kBlockToBlockSegment = 0x02;
inline constexpr std::uint8_t kIdentificationCscd = 0xE4;

// A copy runs on its connection's thread, which answers nothing else meanwhile: one command
// moves at most 8 segments of 16 MiB (WRITE SAME's limit), so it ends well within the time an
// initiator waits for an answer to its pings.
inline constexpr std::uint16_t kMaxCscdDescriptors = 16;
inline constexpr std::uint16_t kMaxSegmentDescriptors = 8;
inline constexpr std::uint32_t kMaxSegmentBytes = 16u << 20;
// Both counts at their largest fit: 16 * 32 + 8 * 28 bytes.
inline constexpr std::uint32_t kMaxDescriptorListLength = 1024;
inline constexpr std::uint32_t kMaxInlineData = 0;
// Copies running at once in the device; as many results are held per I_T nexus.
inline constexpr std::uint16_t kMaxConcurrentCopies = 16;

inline constexpr std::size_t kHeaderLength = 16;
inline constexpr std::size_t kCscdLength = 32;
inline constexpr std::size_t kSegmentLength = 28;

enum class ListIdUsage : std::uint8_t {
  kHold = 0,    // results held for RECEIVE COPY RESULTS
  kNoHold = 2,  // nothing held, the identifier still names a running copy
  kNone = 3,    // the identifier means nothing
};

// A CSCD descriptor: one copy target. Only identification descriptors are taken.
struct Cscd {
  std::uint8_t peripheral_type = 0;
  bool names_this_unit = false;  // its designator is this logical unit's NAA designator
};

struct Segment {
  std::size_t at = 0;  // where the descriptor starts in the parameter list
  std::uint16_t source = 0;
  std::uint16_t destination = 0;
  std::uint32_t blocks = 0;
  std::uint64_t source_lba = 0;
  std::uint64_t destination_lba = 0;
};

struct CopyList {
  std::uint8_t list_id = 0;
  ListIdUsage usage = ListIdUsage::kHold;
  std::vector<Cscd> cscds;
  std::vector<Segment> segments;
};

// Why a parameter list is refused before any segment is processed: ILLEGAL REQUEST with this
// additional sense code, and where the fault lies in the parameter list (when one field is).
struct ListError {
  std::uint16_t code = 0;
  bool has_field = false;
  std::uint16_t byte = 0;
  int bit = -1;
  bool operator==(const ListError&) const = default;
};

// Decodes a whole parameter list (its length taken from the CDB, at least the header).
std::variant<CopyList, ListError> ParseCopyList(std::span<const std::uint8_t> list,
                                                std::uint64_t own_naa);

// The RECEIVE COPY RESULTS OPERATING PARAMETERS data, whole.
std::vector<std::uint8_t> OperatingParameters();

// The third-party copy descriptors of the VPD page (after its 4-byte header).
void AppendThirdPartyCopyDescriptors(std::vector<std::uint8_t>& d);

}  // namespace vandelor::iscsi::scsi::xcopy
