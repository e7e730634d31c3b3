// EXTENDED COPY (LID1) and RECEIVE COPY RESULTS: the copy manager of this logical unit. The
// parameter list is decoded and checked whole first (extended_copy.cpp); what is found wrong
// then is ILLEGAL REQUEST and nothing is copied. Segments then run in order, and a segment that
// cannot be done ends the command with COPY ABORTED, naming the segment, after the earlier ones
// have landed.
#include <cerrno>
#include <shared_mutex>
#include <variant>

#include "iscsi/scsi/disk_device.h"
#include "iscsi/scsi/disk_internal.h"
#include "iscsi/scsi/extended_copy.h"
#include "iscsi/scsi/scsi_codes.h"
#include "iscsi/scsi/sense.h"

namespace vandelor::iscsi::scsi {
namespace {

// The segment being processed goes in the command-specific information; when one field of its
// descriptor is at fault, the segment pointer (SD set) gives that field's offset within it.
void SetCopyAborted(ScsiResponse& r, std::uint16_t code, std::size_t segment, int field = -1) {
  SetCheckCondition(r, sense_key::kCopyAborted, code);
  Put16(&r.sense[10], static_cast<std::uint32_t>(segment));
  if (field >= 0) {
    r.sense[15] = 0x80 | 0x20;  // SKSV, SD
    Put16(&r.sense[16], static_cast<std::uint32_t>(field));
  }
}

// Where a block-to-block segment descriptor keeps its fields.
constexpr int kSourceIndexField = 4;
constexpr int kDestinationIndexField = 6;
constexpr int kSourceLbaField = 12;
constexpr int kDestinationLbaField = 20;

// Counts a copy as running for as long as it lives.
class RunningCopy {
 public:
  explicit RunningCopy(std::atomic<int>& count) : count_(count), others_(count_.fetch_add(1)) {}
  ~RunningCopy() { count_.fetch_sub(1); }
  RunningCopy(const RunningCopy&) = delete;
  RunningCopy& operator=(const RunningCopy&) = delete;
  bool WithinLimit() const { return others_ < xcopy::kMaxConcurrentCopies; }

 private:
  std::atomic<int>& count_;
  const int others_;  // copies already running when this one came
};

}  // namespace

void Disk::ExtendedCopy(const ScsiRequest& q, const Range&, ScsiResponse& r, Bytes&) {
  const std::uint32_t length = Get32(q.cdb, 10);
  r.wanted_length = length;
  if (length == 0) return;  // no list: nothing is copied, and that is no error
  if (q.data_out.size() < length) {
    SetShortDataOut(r);
    return;
  }
  const auto parsed = xcopy::ParseCopyList(q.data_out.first(length), facts_.naa);
  if (const auto* error = std::get_if<xcopy::ListError>(&parsed)) {
    SetCheckCondition(r, sense_key::kIllegalRequest, error->code);
    if (error->has_field) SetFieldPointer(r, false, error->byte, error->bit);
    return;
  }
  const auto& list = std::get<xcopy::CopyList>(parsed);
  const RunningCopy running(copies_running_);
  if (!running.WithinLimit()) {
    SetCheckCondition(r, sense_key::kIllegalRequest, asc::kInsufficientResources);
    return;
  }
  const bool named = list.usage != xcopy::ListIdUsage::kNone;
  if (named && !nexuses_.StartCopy(q.nexus, list.list_id)) {
    SetCheckCondition(r, sense_key::kIllegalRequest, asc::kOperationInProgress);
    return;
  }
  CopyResult result;
  result.list_id = list.list_id;
  CopySegments(list, r, result);
  if (!named) return;
  std::optional<CopyResult> held;
  if (list.usage == xcopy::ListIdUsage::kHold) held = std::move(result);
  nexuses_.FinishCopy(q.nexus, list.list_id, std::move(held));
}

void Disk::CopySegments(const xcopy::CopyList& list, ScsiResponse& r, CopyResult& result) {
  const auto fail = [&](std::uint16_t code, std::size_t segment, int field) {
    SetCopyAborted(r, code, segment, field);
    result.failed = true;
    result.failure_sense.assign(r.sense.begin(), r.sense.begin() + r.sense_length);
  };
  for (std::size_t i = 0; i < list.segments.size(); ++i) {
    const xcopy::Segment& s = list.segments[i];
    // Every copy target must be this logical unit, a block device.
    for (const auto& [index, field] : {std::pair{s.source, kSourceIndexField},
                                       std::pair{s.destination, kDestinationIndexField}}) {
      if (index >= list.cscds.size() || !list.cscds[index].names_this_unit) {
        fail(asc::kUnreachableCopyTarget, i, field);
        return;
      }
      if (list.cscds[index].peripheral_type != 0) {
        fail(asc::kIncorrectCopyTargetDeviceType, i, field);
        return;
      }
    }
    // A range past the end is what this unit, as the copy target, refuses: no sense code of the
    // copy manager's own says so, so the segment pointer names the field.
    for (const auto& [lba, field] : {std::pair{s.source_lba, kSourceLbaField},
                                     std::pair{s.destination_lba, kDestinationLbaField}}) {
      if (lba > blocks_ || s.blocks > blocks_ - lba) {
        fail(asc::kNoAdditionalSense, i, field);
        return;
      }
    }
    const std::uint64_t bytes = std::uint64_t{s.blocks} * kBlockSize;
    std::uint64_t done = 0;
    int error = 0;
    {
      // Shared, as an ordinary write: a COMPARE AND WRITE or WRITE ATOMIC over these blocks
      // runs before or after the segment, never inside it. Like a write without FUA, the copy
      // may stay in the host's cache (the caching page reports the write cache on) until
      // SYNCHRONIZE CACHE.
      std::shared_lock lock(write_lock_);
      error = image_->Copy(s.source_lba * kBlockSize, s.destination_lba * kBlockSize, bytes, done);
    }
    result.bytes_done += done;
    if (error != 0) {
      fail(error == ENOSPC || error == EDQUOT ? asc::kSpaceAllocationFailedWriteProtect
                                              : asc::kThirdPartyDeviceFailure,
           i, -1);
      // The blocks of the segment that did not reach the destination.
      SetSenseInformation(r, static_cast<std::uint32_t>((bytes - done) / kBlockSize));
      result.failure_sense.assign(r.sense.begin(), r.sense.begin() + r.sense_length);
      return;
    }
    ++result.segments_done;
  }
}

void Disk::ReceiveCopyResults(const ScsiRequest& q, const Range&, ScsiResponse& r, Bytes& d) {
  const std::uint16_t action = q.cdb[1] & 0x1F;
  const std::uint8_t list_id = q.cdb[2];
  const std::uint32_t allocation = Get32(q.cdb, 10);
  if (action == op::kSaOperatingParameters) {
    d = xcopy::OperatingParameters();
    FinishDataIn(r, d, allocation);
    return;
  }
  const std::optional<CopyResult> result = nexuses_.FindCopyResult(q.nexus, list_id);
  switch (action) {
    case op::kSaCopyStatus:
      if (!result) {
        SetInvalidField(r, 2);  // no copy of this nexus goes by that identifier
        return;
      }
      d.assign(12, 0);
      Put32(&d[0], 8);
      d[4] = result->failed ? 0x02 : 0x01;  // completed, with or without errors
      Put16(&d[5], result->segments_done);
      d[7] = 0x00;  // the transfer count is in bytes
      Put32(&d[8], Clamp32(result->bytes_done));
      break;
    case op::kSaReceiveData:
      if (!result) {
        SetInvalidField(r, 2);
        return;
      }
      d.assign(4, 0);  // no segment type offered holds data
      break;
    case op::kSaFailedSegmentDetails: {
      // No details for the identifier is no error: the data says there are none.
      d.assign(4, 0);
      if (!result || result->failure_sense.empty()) break;
      const auto& sense = result->failure_sense;
      d.assign(60 + sense.size(), 0);
      Put32(&d[0], static_cast<std::uint32_t>(d.size() - 4));
      d[56] = static_cast<std::uint8_t>(ScsiStatus::kCheckCondition);
      Put16(&d[58], static_cast<std::uint32_t>(sense.size()));
      std::copy(sense.begin(), sense.end(), d.begin() + 60);
      // Read in full, or waived with an allocation length of 0, the details are gone.
      if (allocation == 0 || allocation >= d.size()) nexuses_.DropFailureDetails(q.nexus, list_id);
      break;
    }
    default:
      SetInvalidField(r, 1, 4);
      return;
  }
  FinishDataIn(r, d, allocation);
}

}  // namespace vandelor::iscsi::scsi
