#include "iscsi/scsi/sanitize_state.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "iscsi/scsi/scsi_codes.h"
#include "iscsi/scsi/sense.h"

namespace vandelor::iscsi::scsi {
namespace {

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

SanitizeState::SanitizeState(std::shared_ptr<const StateFolder> folder, std::string mark_name)
    : folder_(std::move(folder)), mark_(std::move(mark_name)) {}

SanitizeState::~SanitizeState() {
  Stop();
}

// The mark is in place, flushed with its folder, before the first block changes, so a crash
// or a kill at any point of the sanitize leaves it behind.
int SanitizeState::WriteMark(bool ause) const {
  if (!folder_) return 0;
  // Past the replacement's rename the mark is in place even on an error: the caller takes it
  // back.
  return folder_->Replace(mark_, ause ? kMarkUnrestricted : kMarkRestricted);
}

void SanitizeState::RemoveMark() const {
  if (folder_) folder_->Remove(mark_);
}

// A sanitize that could not start leaves the mark as it was before: none, or the earlier
// failure's.
void SanitizeState::RestoreMark(Stage before) const {
  if (before == Stage::kNone) {
    RemoveMark();
  } else {
    WriteMark(before == Stage::kFailedUnrestricted);
  }
}

void SanitizeState::LoadMark() {
  if (!folder_) return;
  // A temporary left by a crash before its rename never was the mark.
  folder_->ClearTemporaries(mark_);
  std::optional<std::string> text;
  try {
    text = folder_->Read(mark_);
  } catch (const StateError& e) {
    // Serving the image as sound when a mark may say it is half sanitized would be worse.
    throw std::runtime_error(std::string("sanitize mark ") + e.what() +
                             "; remove it if no sanitize of the image was left unfinished");
  }
  if (!text) return;
  // Anything but the AUSE mark, a torn one included, is the stricter failure.
  stage_.store(*text == kMarkUnrestricted ? Stage::kFailedUnrestricted : Stage::kFailedRestricted);
}

void SanitizeState::SetInProgress(ScsiResponse& r) const {
  SetCheckCondition(r, sense_key::kNotReady, asc::kSanitizeInProgress);
  SetProgress(r, progress_.load(std::memory_order_relaxed));
}

bool SanitizeState::Refuses(Sanitizing how, ScsiResponse& r) const {
  if (how == Sanitizing::kAllowed) return false;
  switch (stage_.load(std::memory_order_seq_cst)) {
    case Stage::kNone:
      return false;
    case Stage::kRunning:
      SetInProgress(r);
      return true;
    case Stage::kFailedRestricted:
    case Stage::kFailedUnrestricted:
      // SANITIZE itself decides which service actions may leave the failure.
      if (how == Sanitizing::kSanitize) return false;
      SetCheckCondition(r, sense_key::kMediumError, asc::kSanitizeCommandFailed);
      return true;
  }
  return false;
}

void SanitizeState::ReportProgress(std::uint64_t done, std::uint64_t total) {
  progress_.store(Progress(done, total), std::memory_order_relaxed);
}

bool SanitizeState::MayStartLocked(const Request& request, Stage stage, ScsiResponse& r) const {
  if (stage == Stage::kRunning || stopping_) {  // another SANITIZE got here first
    SetInProgress(r);
    return false;
  }
  // After a failure in the restricted mode only another sanitize, without AUSE, may follow.
  if (stage == Stage::kFailedRestricted) {
    if (request.action == op::kSaExitFailureMode) {
      SetInvalidField(r, 1, 4);
      return false;
    }
    if (request.ause) {
      SetInvalidField(r, 1, 5);
      return false;
    }
  }
  return true;
}

void SanitizeState::Run(const Request& request, Work work, ScsiResponse& r) {
  std::unique_lock lock(mutex_);
  const Stage stage = stage_.load();
  if (!MayStartLocked(request, stage, r)) return;
  if (request.action == op::kSaExitFailureMode) {
    // Leaves a failure as if the sanitize had succeeded; with none, there is nothing to do.
    if (stage != Stage::kNone) RemoveMark();
    stage_.store(Stage::kNone);
    return;
  }
  const std::shared_ptr<Outcome> outcome = LaunchLocked(request, stage, std::move(work), r);
  if (!outcome || request.immediate) return;
  // The work ends between two chunks when the target stops, so this wait is bounded too. A
  // dropped connection's command is answered to no one: its wait ends, the sanitize goes on,
  // and the connection can leave its session so that the initiator logs in again.
  const auto abandoned = [&] { return request.abandoned != nullptr && request.abandoned->load(); };
  while (!outcome->done && !abandoned()) changed_.wait_for(lock, kAbandonCheck);
  if (!outcome->done) {
    SetInProgress(r);
  } else if (!outcome->ok) {
    SetCheckCondition(r, sense_key::kMediumError, asc::kSanitizeCommandFailed);
  }
}

// Writes the mark and starts the thread; null, with r set, when either cannot be done.
std::shared_ptr<SanitizeState::Outcome> SanitizeState::LaunchLocked(const Request& request,
                                                                    Stage stage, Work work,
                                                                    ScsiResponse& r) {
  if (const int error = WriteMark(request.ause)) {
    RestoreMark(stage);
    SetWriteFailure(r, error);
    return nullptr;
  }
  if (thread_.joinable()) thread_.join();  // the last one, finished
  progress_.store(0);
  stage_.store(Stage::kRunning);
  auto outcome = std::make_shared<Outcome>();
  try {
    thread_ = std::thread([this, work = std::move(work), ause = request.ause, outcome] {
      Perform(work, ause, *outcome);
    });
  } catch (const std::system_error&) {
    // Nothing was written: the medium is as it was.
    stage_.store(stage);
    RestoreMark(stage);
    SetCheckCondition(r, sense_key::kIllegalRequest, asc::kInsufficientResources);
    return nullptr;
  }
  return outcome;
}

void SanitizeState::Perform(const Work& work, bool ause, Outcome& outcome) {
  // Commands that passed the stage check before it changed finish before any block changes.
  while (medium_users_.load(std::memory_order_seq_cst) > 0 && !Stopping()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool ok = work();
  {
    const std::lock_guard lock(mutex_);
    // Cut short by the target's stop, it failed as much as if a write had: the medium is only
    // partly sanitized.
    if (ok) {
      RemoveMark();
      stage_.store(Stage::kNone);
    } else {
      stage_.store(ause ? Stage::kFailedUnrestricted : Stage::kFailedRestricted);
    }
    outcome.ok = ok;
    outcome.done = true;
  }
  changed_.notify_all();
}

std::optional<unsigned> SanitizeState::Stop() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  const bool running = stage_.load() == Stage::kRunning;
  stop_.store(true);
  lock.unlock();
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (!running) return std::nullopt;
  return progress_.load() * 100u / 65536u;
}

}  // namespace vandelor::iscsi::scsi
