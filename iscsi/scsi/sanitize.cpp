// SANITIZE: OVERWRITE writes a pattern over the whole medium as many times as asked, BLOCK
// ERASE releases every block (they read back as zeros), EXIT FAILURE MODE leaves the state a
// failed sanitize left behind. The work runs on a thread of its own; meanwhile only the
// commands that describe the device run, the rest are answered NOT READY with the progress.
#include <optional>
#include <string>
#include <utility>

#include "iscsi/scsi/disk_device.h"
#include "iscsi/scsi/disk_internal.h"
#include "iscsi/scsi/scsi_codes.h"
#include "iscsi/scsi/sense.h"

namespace vandelor::iscsi::scsi {
namespace {

constexpr std::size_t kOverwriteChunk = 1 << 20;
constexpr std::uint64_t kEraseChunk = 64ull << 20;

void SetListError(ScsiResponse& r, std::uint16_t byte, int bit = -1) {
  SetCheckCondition(r, sense_key::kIllegalRequest, asc::kInvalidFieldInParameterList);
  SetFieldPointer(r, false, byte, bit);
}

}  // namespace

// The OVERWRITE parameter list: INVERT, TEST and OVERWRITE COUNT, then the pattern's length
// and the pattern.
bool Disk::ParseOverwrite(const ScsiRequest& q, std::uint16_t length, SanitizeJob& job,
                          ScsiResponse& r) const {
  if (q.data_out.size() < length) {
    SetShortDataOut(r);
    return false;
  }
  const auto list = q.data_out.first(length);
  job.invert = (list[0] & 0x80) != 0;
  job.passes = list[0] & 0x1F;
  // TEST codes other than 0 are vendor specific: this device defines none.
  if ((list[0] & 0x60) != 0) {
    SetListError(r, 0, 6);
    return false;
  }
  if (job.passes == 0) {  // reserved
    SetListError(r, 0, 4);
    return false;
  }
  const std::uint16_t pattern_length = Get16(list, 2);
  if (pattern_length == 0 || pattern_length > kBlockSize) {
    SetListError(r, 2);
    return false;
  }
  if (pattern_length > length - 4u) {
    SetCheckCondition(r, sense_key::kIllegalRequest, asc::kParameterListLengthError);
    return false;
  }
  job.pattern.assign(list.begin() + 4, list.begin() + 4 + pattern_length);
  return true;
}

void Disk::Sanitize(const ScsiRequest& q, const Range&, ScsiResponse& r, Bytes&) {
  SanitizeState::Request request;
  request.action = q.cdb[1] & 0x1F;
  request.immediate = (q.cdb[1] & 0x80) != 0;
  request.ause = (q.cdb[1] & 0x20) != 0;
  request.abandoned = q.abandoned;
  const std::uint16_t length = Get16(q.cdb, 7);
  r.wanted_length = length;
  // OVERWRITE takes a header and a pattern of at most one block; the others take nothing.
  const bool overwrite = request.action == op::kSaOverwrite;
  const bool length_fits = overwrite ? length > 4 && length <= kBlockSize + 4 : length == 0;
  if (!length_fits) {
    SetInvalidField(r, 7);
    return;
  }
  SanitizeJob job;
  if (overwrite && !ParseOverwrite(q, length, job, r)) return;
  SanitizeState::Work work;
  if (overwrite) {
    work = [this, job = std::move(job)] { return OverwriteMedium(job); };
  } else {
    work = [this] { return EraseMedium(); };
  }
  sanitize_.Run(request, std::move(work), r);
}

// Each pass reaches the medium before the next one starts, or the cache would fold them into one.
bool Disk::OverwriteMedium(const SanitizeJob& job) {
  const std::uint64_t medium = blocks_ * kBlockSize;
  std::vector<std::uint8_t> chunk(
      static_cast<std::size_t>(std::min<std::uint64_t>(medium, kOverwriteChunk)));
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    chunk[i] = job.pattern[(i % kBlockSize) % job.pattern.size()];
  }
  // With INVERT the passes alternate, so that the last one writes the pattern as given.
  if (job.invert && job.passes % 2 == 0) {
    for (auto& b : chunk) b = static_cast<std::uint8_t>(~b);
  }
  const std::uint64_t total = medium * job.passes;
  std::uint64_t done = 0;
  for (std::uint8_t pass = 0; pass < job.passes; ++pass) {
    for (std::uint64_t at = 0; at < medium;) {
      if (sanitize_.Stopping()) return false;
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(medium - at, chunk.size()));
      {
        const std::unique_lock lock(write_lock_);
        if (image_->WriteAt(std::span(chunk.data(), n), at) != 0) return false;
      }
      at += n;
      done += n;
      sanitize_.ReportProgress(done, total);
    }
    if (image_->Sync() != 0) return false;
    if (job.invert) {
      for (auto& b : chunk) b = static_cast<std::uint8_t>(~b);
    }
  }
  return true;
}

// Every block of the medium released; deallocated blocks read back as zeros.
bool Disk::EraseMedium() {
  const std::uint64_t medium = blocks_ * kBlockSize;
  for (std::uint64_t at = 0; at < medium;) {
    if (sanitize_.Stopping()) return false;
    const std::uint64_t n = std::min(medium - at, kEraseChunk);
    {
      const std::unique_lock lock(write_lock_);
      if (image_->Deallocate(at, n) != 0) return false;
    }
    at += n;
    sanitize_.ReportProgress(at, medium);
  }
  return image_->Sync() == 0;
}

std::string Disk::StopBackgroundWork() {
  const std::optional<unsigned> percent = sanitize_.Stop();
  if (!percent) return {};
  return "a sanitize of LUN " + std::to_string(lun_) + " was stopped " + std::to_string(*percent) +
         "% done: the image is only partly sanitized; run the sanitize again";
}

// A LUN map holds the unit until the tasks it routed there complete, so the wait for I/O under
// way matters only to callers that hand the disk tasks directly; it ends on the image's
// threads, never on this one.
Disk::~Disk() {
  // Before any member goes: the image's watches call into the disk.
  image_->WatchSize({});
  if (gateways_ != nullptr) gateways_->WatchPorts({});
  io_.WaitIdle();
  StopBackgroundWork();
}

}  // namespace vandelor::iscsi::scsi
