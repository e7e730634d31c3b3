// SANITIZE: OVERWRITE writes a pattern over the whole medium as many times as asked, BLOCK
// ERASE releases every block (they read back as zeros), EXIT FAILURE MODE leaves the state a
// failed sanitize left behind. The work runs on a thread of its own; meanwhile only the
// commands that describe the device run, the rest are answered NOT READY with the progress.
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "iscsi/scsi/command_table.h"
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

std::uint16_t Progress(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  done = std::min(done, total);
  // Both scaled down alike until done * 65536 fits in 64 bits, as it does not past 2^48 bytes.
  while (total >= (std::uint64_t{1} << 47)) {
    total >>= 1;
    done >>= 1;
  }
  const std::uint64_t scaled = done * 65536 / total;
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(scaled, 0xFFFF));
}

constexpr char kMarkRestricted[] = "sanitize started\n";
constexpr char kMarkUnrestricted[] = "sanitize started, AUSE\n";

// How often a command waiting for a sanitize looks whether its connection was dropped.
constexpr auto kAbandonCheck = std::chrono::milliseconds(50);

}  // namespace

// The mark is in place, flushed with its folder, before the first block changes, so a crash
// or a kill at any point of the sanitize leaves it behind.
int Disk::WriteSanitizeMark(bool ause) const {
  if (!state_) return 0;
  // Past the replacement's rename the mark is in place even on an error: the caller takes it
  // back.
  return state_->Replace(sanitize_mark_, ause ? kMarkUnrestricted : kMarkRestricted);
}

void Disk::RemoveSanitizeMark() const {
  if (state_) state_->Remove(sanitize_mark_);
}

// A sanitize that could not start leaves the mark as it was before: none, or the earlier
// failure's.
void Disk::RestoreSanitizeMark(SanitizeStage before) const {
  if (before == SanitizeStage::kNone) {
    RemoveSanitizeMark();
  } else {
    WriteSanitizeMark(before == SanitizeStage::kFailedUnrestricted);
  }
}

void Disk::LoadSanitizeMark() {
  if (!state_) return;
  // A temporary left by a crash before its rename never was the mark.
  state_->ClearTemporaries(sanitize_mark_);
  std::optional<std::string> text;
  try {
    text = state_->Read(sanitize_mark_);
  } catch (const StateError& e) {
    // Serving the image as sound when a mark may say it is half sanitized would be worse.
    throw std::runtime_error(std::string("sanitize mark ") + e.what() +
                             "; remove it if no sanitize of the image was left unfinished");
  }
  if (!text) return;
  // Anything but the AUSE mark, a torn one included, is the stricter failure.
  sanitize_stage_.store(*text == kMarkUnrestricted ? SanitizeStage::kFailedUnrestricted
                                                   : SanitizeStage::kFailedRestricted);
}

bool Disk::SanitizeRefuses(std::span<const std::uint8_t> cdb, ScsiResponse& r) const {
  switch (sanitize_stage_.load(std::memory_order_seq_cst)) {
    case SanitizeStage::kNone:
      return false;
    case SanitizeStage::kRunning:
      SetCheckCondition(r, sense_key::kNotReady, asc::kSanitizeInProgress);
      SetProgress(r, sanitize_progress_.load(std::memory_order_relaxed));
      return true;
    case SanitizeStage::kFailedRestricted:
    case SanitizeStage::kFailedUnrestricted:
      // SANITIZE itself decides which service actions may leave the failure.
      if (cdb[0] == op::kSanitize) return false;
      SetCheckCondition(r, sense_key::kMediumError, asc::kSanitizeCommandFailed);
      return true;
  }
  return false;
}

// What any command that touches the medium would hear.
bool Disk::SanitizeSense(ScsiResponse& r) const {
  static constexpr std::uint8_t kTestUnitReady[6] = {};
  return SanitizeRefuses(kTestUnitReady, r);
}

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
  const std::uint16_t action = q.cdb[1] & 0x1F;
  const bool immediate = (q.cdb[1] & 0x80) != 0;
  const bool ause = (q.cdb[1] & 0x20) != 0;
  const std::uint16_t length = Get16(q.cdb, 7);
  r.wanted_length = length;
  // OVERWRITE takes a header and a pattern of at most one block; the others take nothing.
  const bool length_fits =
      action == op::kSaOverwrite ? length > 4 && length <= kBlockSize + 4 : length == 0;
  if (!length_fits) {
    SetInvalidField(r, 7);
    return;
  }
  SanitizeJob job;
  job.action = action;
  job.ause = ause;
  if (action == op::kSaOverwrite && !ParseOverwrite(q, length, job, r)) return;

  std::unique_lock lock(sanitize_mutex_);
  const SanitizeStage stage = sanitize_stage_.load();
  if (stage == SanitizeStage::kRunning || stopping_) {  // another SANITIZE got here first
    SetCheckCondition(r, sense_key::kNotReady, asc::kSanitizeInProgress);
    SetProgress(r, sanitize_progress_.load(std::memory_order_relaxed));
    return;
  }
  // After a failure in the restricted mode only another sanitize, without AUSE, may follow.
  if (stage == SanitizeStage::kFailedRestricted) {
    if (action == op::kSaExitFailureMode) {
      SetInvalidField(r, 1, 4);
      return;
    }
    if (ause) {
      SetInvalidField(r, 1, 5);
      return;
    }
  }
  if (action == op::kSaExitFailureMode) {
    // Leaves a failure as if the sanitize had succeeded; with none, there is nothing to do.
    if (stage != SanitizeStage::kNone) RemoveSanitizeMark();
    sanitize_stage_.store(SanitizeStage::kNone);
    return;
  }
  if (const int error = WriteSanitizeMark(ause)) {
    RestoreSanitizeMark(stage);
    SetWriteFailure(r, error);
    return;
  }

  if (sanitize_thread_.joinable()) sanitize_thread_.join();  // the last one, finished
  sanitize_progress_.store(0);
  sanitize_stage_.store(SanitizeStage::kRunning);
  const std::shared_ptr<SanitizeOutcome> outcome = job.outcome;
  try {
    sanitize_thread_ = std::thread([this, job = std::move(job)] { RunSanitize(job); });
  } catch (const std::system_error&) {
    // Nothing was written: the medium is as it was.
    sanitize_stage_.store(stage);
    RestoreSanitizeMark(stage);
    SetCheckCondition(r, sense_key::kIllegalRequest, asc::kInsufficientResources);
    return;
  }
  if (immediate) return;
  // The work ends between two chunks when the target stops, so this wait is bounded too. A
  // dropped connection's command is answered to no one: its wait ends, the sanitize goes on,
  // and the connection can leave its session so that the initiator logs in again.
  const auto abandoned = [&] { return q.abandoned != nullptr && q.abandoned->load(); };
  while (!outcome->done && !abandoned()) sanitize_changed_.wait_for(lock, kAbandonCheck);
  if (!outcome->done) {
    SetCheckCondition(r, sense_key::kNotReady, asc::kSanitizeInProgress);
    SetProgress(r, sanitize_progress_.load(std::memory_order_relaxed));
  } else if (!outcome->ok) {
    SetCheckCondition(r, sense_key::kMediumError, asc::kSanitizeCommandFailed);
  }
}

void Disk::RunSanitize(const SanitizeJob& job) {
  // Commands that passed the stage check before it changed finish before any block changes.
  while (media_commands_.load(std::memory_order_seq_cst) > 0 &&
         !stop_sanitize_.load(std::memory_order_relaxed)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool ok = job.action == op::kSaOverwrite ? OverwriteMedium(job) : EraseMedium();
  {
    const std::lock_guard lock(sanitize_mutex_);
    // Cut short by the target's stop, it failed as much as if a write had: the medium is only
    // partly sanitized.
    if (ok) {
      RemoveSanitizeMark();
      sanitize_stage_.store(SanitizeStage::kNone);
    } else {
      sanitize_stage_.store(job.ause ? SanitizeStage::kFailedUnrestricted
                                     : SanitizeStage::kFailedRestricted);
    }
    job.outcome->ok = ok;
    job.outcome->done = true;
  }
  sanitize_changed_.notify_all();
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
      if (stop_sanitize_.load(std::memory_order_relaxed)) return false;
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(medium - at, chunk.size()));
      {
        const std::unique_lock lock(write_lock_);
        if (image_->WriteAt(std::span(chunk.data(), n), at) != 0) return false;
      }
      at += n;
      done += n;
      sanitize_progress_.store(Progress(done, total), std::memory_order_relaxed);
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
    if (stop_sanitize_.load(std::memory_order_relaxed)) return false;
    const std::uint64_t n = std::min(medium - at, kEraseChunk);
    {
      const std::unique_lock lock(write_lock_);
      if (image_->Deallocate(at, n) != 0) return false;
    }
    at += n;
    sanitize_progress_.store(Progress(at, medium), std::memory_order_relaxed);
  }
  return image_->Sync() == 0;
}

std::string Disk::StopBackgroundWork() {
  std::unique_lock lock(sanitize_mutex_);
  stopping_ = true;
  const bool running = sanitize_stage_.load() == SanitizeStage::kRunning;
  stop_sanitize_.store(true);
  lock.unlock();
  sanitize_changed_.notify_all();
  if (sanitize_thread_.joinable()) sanitize_thread_.join();
  if (!running) return {};
  const unsigned percent = sanitize_progress_.load() * 100u / 65536u;
  return "a sanitize of LUN " + std::to_string(lun_) + " was stopped " + std::to_string(percent) +
         "% done: the image is only partly sanitized; run the sanitize again";
}

Disk::~Disk() {
  StopBackgroundWork();
}

}  // namespace vandelor::iscsi::scsi
