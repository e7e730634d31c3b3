#include "iscsi/scsi/extended_copy.h"

#include <algorithm>
#include <iterator>

#include "iscsi/scsi/scsi_codes.h"
#include "iscsi/scsi/sense.h"

namespace vandelor::iscsi::scsi::xcopy {
namespace {

constexpr std::uint32_t kDiskBlockLength = kBlockSize;
constexpr std::uint8_t kDirectAccess = 0x00;

ListError LengthError() {
  return ListError{asc::kParameterListLengthError};
}

ListError FieldError(std::size_t byte, int bit = -1,
                     std::uint16_t code = asc::kInvalidFieldInParameterList) {
  return ListError{code, true, static_cast<std::uint16_t>(byte), bit};
}

// The identification descriptor names a logical unit by a designator as the Device
// Identification VPD page gives it; only this unit's NAA designator names anything here.
bool NamesThisUnit(std::span<const std::uint8_t> d, std::uint64_t own_naa) {
  const std::uint8_t code_set = d[4] & 0x0F;
  const std::uint8_t association = (d[5] >> 4) & 0x03;
  const std::uint8_t designator_type = d[5] & 0x0F;
  return code_set == 0x1 && association == 0x0 && designator_type == 0x3 && d[7] == 8 &&
         Get64(d, 8) == own_naa;
}

}  // namespace

std::variant<CopyList, ListError> ParseCopyList(std::span<const std::uint8_t> list,
                                                std::uint64_t own_naa) {
  if (list.size() < kHeaderLength) return LengthError();
  CopyList parsed;
  parsed.list_id = list[0];
  const std::uint8_t usage = (list[1] >> 3) & 0x03;
  if (usage == 0x1) return FieldError(1, 4);
  parsed.usage = static_cast<ListIdUsage>(usage);
  const std::uint64_t cscd_bytes = Get16(list, 2);
  const std::uint64_t segment_bytes = Get32(list, 8);
  const std::uint64_t inline_bytes = Get32(list, 12);
  if (kHeaderLength + cscd_bytes + segment_bytes + inline_bytes > list.size()) {
    return LengthError();  // the lists run past the parameter data
  }
  if (cscd_bytes + segment_bytes > kMaxDescriptorListLength) return LengthError();
  if (inline_bytes > kMaxInlineData) return FieldError(12);

  const std::size_t cscd_end = kHeaderLength + static_cast<std::size_t>(cscd_bytes);
  for (std::size_t at = kHeaderLength; at < cscd_end; at += kCscdLength) {
    if (parsed.cscds.size() == kMaxCscdDescriptors) {
      return ListError{asc::kTooManyTargetDescriptors};
    }
    if (list[at] != kIdentificationCscd) {
      return FieldError(at, -1, asc::kUnsupportedTargetDescriptorType);
    }
    if (at + kCscdLength > cscd_end) return FieldError(2);  // a descriptor cut short
    const auto d = list.subspan(at, kCscdLength);
    // LU ID TYPE, NUL and the relative initiator port mean nothing to an identification
    // descriptor of a copy manager that reaches its targets without a port.
    Cscd cscd;
    cscd.peripheral_type = d[1] & 0x1F;
    cscd.names_this_unit = NamesThisUnit(d, own_naa);
    if (cscd.peripheral_type == kDirectAccess && Get24(d, 29) != kDiskBlockLength) {
      return FieldError(at + 29);
    }
    parsed.cscds.push_back(cscd);
  }

  const std::size_t segment_end = cscd_end + static_cast<std::size_t>(segment_bytes);
  for (std::size_t at = cscd_end; at < segment_end; at += kSegmentLength) {
    if (parsed.segments.size() == kMaxSegmentDescriptors) {
      return ListError{asc::kTooManySegmentDescriptors};
    }
    if (list[at] != kBlockToBlockSegment) {
      return FieldError(at, -1, asc::kUnsupportedSegmentDescriptorType);
    }
    if (at + kSegmentLength > segment_end) return FieldError(8);  // cut short
    const auto d = list.subspan(at, kSegmentLength);
    if (Get16(d, 2) != kSegmentLength - 4) return FieldError(at + 2);
    // DC and CAT only matter where source and destination blocks differ in size; here
    // every segment moves whole blocks of one size.
    Segment segment;
    segment.at = at;
    segment.source = Get16(d, 4);
    segment.destination = Get16(d, 6);
    segment.blocks = Get16(d, 10);
    if (std::uint64_t{segment.blocks} * kBlockSize > kMaxSegmentBytes) return FieldError(at + 10);
    segment.source_lba = Get64(d, 12);
    segment.destination_lba = Get64(d, 20);
    parsed.segments.push_back(segment);
  }
  return parsed;
}

std::vector<std::uint8_t> OperatingParameters() {
  std::vector<std::uint8_t> d(46, 0);
  Put32(&d[0], static_cast<std::uint32_t>(d.size() - 4));
  d[4] = 0x01;  // SNLID: LIST ID USAGE 11b is taken
  Put16(&d[8], kMaxCscdDescriptors);
  Put16(&d[10], kMaxSegmentDescriptors);
  Put32(&d[12], kMaxDescriptorListLength);
  Put32(&d[16], kMaxSegmentBytes);
  Put32(&d[20], kMaxInlineData);
  // No held data and no stream devices: both limits stay 0.
  Put16(&d[34], kMaxConcurrentCopies);
  d[36] = static_cast<std::uint8_t>(kMaxConcurrentCopies);
  d[37] = 9;  // data segment granularity: one 512-byte block
  d[43] = 2;  // the implemented descriptor type codes follow
  d[44] = kBlockToBlockSegment;
  d[45] = kIdentificationCscd;
  return d;
}

namespace {

// Appends a descriptor of `body` bytes after its 4-byte header, padded to a multiple of 4.
std::uint8_t* AddDescriptor(std::vector<std::uint8_t>& d, std::uint16_t type, std::size_t body) {
  const std::size_t padded = (4 + body + 3) / 4 * 4;
  const std::size_t at = d.size();
  d.resize(at + padded, 0);
  Put16(&d[at], type);
  Put16(&d[at + 2], static_cast<std::uint32_t>(padded - 4));
  return &d[at + 4];
}

}  // namespace

void AppendThirdPartyCopyDescriptors(std::vector<std::uint8_t>& d) {
  // Supported commands: EXTENDED COPY (LID1) and the RECEIVE COPY RESULTS service actions.
  constexpr std::uint8_t kCommands[] = {
      op::kExtendedCopy,
      1,
      op::kSaExtendedCopyLid1,
      op::kReceiveCopyResults,
      4,
      op::kSaCopyStatus,
      op::kSaReceiveData,
      op::kSaOperatingParameters,
      op::kSaFailedSegmentDetails,
  };
  std::uint8_t* p = AddDescriptor(d, 0x0001, 1 + sizeof(kCommands));
  p[0] = sizeof(kCommands);
  std::copy(std::begin(kCommands), std::end(kCommands), p + 1);

  // Parameter data.
  p = AddDescriptor(d, 0x0004, 28);
  Put16(p + 4, kMaxCscdDescriptors);
  Put16(p + 6, kMaxSegmentDescriptors);
  Put32(p + 8, kMaxDescriptorListLength);
  Put32(p + 12, kMaxInlineData);

  // Supported descriptors.
  p = AddDescriptor(d, 0x0008, 3);
  p[0] = 2;
  p[1] = kBlockToBlockSegment;
  p[2] = kIdentificationCscd;

  // General copy operations.
  p = AddDescriptor(d, 0x8001, 32);
  Put32(p, kMaxConcurrentCopies);
  Put32(p + 4, kMaxConcurrentCopies);
  Put32(p + 8, kMaxSegmentBytes);
  p[12] = 9;  // data segment granularity: one block
}

}  // namespace vandelor::iscsi::scsi::xcopy
