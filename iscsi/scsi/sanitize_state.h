// The sanitize state of one logical unit: whether a sanitize runs and how far it got, whether
// the last one failed, and the mark in the state folder that keeps a failure across a restart.
// It has its own lock; the device asks it before each command and hands it the work of a
// SANITIZE, which runs on a thread of its own so that it goes on when its command is aborted or
// its session ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "iscsi/scsi/command_table.h"
#include "iscsi/scsi/lun.h"
#include "iscsi/state_folder.h"

namespace vandelor::iscsi::scsi {

class SanitizeState {
 public:
  // The work of one sanitize on the medium: true when all of it is done. It looks at
  // Stopping() between chunks and reports how far it got with ReportProgress.
  using Work = std::function<bool()>;

  // What a SANITIZE command asks for, as its CDB gives it.
  struct Request {
    std::uint16_t action = 0;
    bool ause = false;       // a failure may be left with EXIT FAILURE MODE
    bool immediate = false;  // answered once the sanitize has started
    // Set when the command's connection is gone: its wait ends, the sanitize goes on.
    const std::atomic<bool>* abandoned = nullptr;
  };

  // With a null folder no mark is kept, and a sanitize cut short is forgotten on restart.
  SanitizeState(std::shared_ptr<const StateFolder> folder, std::string mark_name);
  ~SanitizeState();
  SanitizeState(const SanitizeState&) = delete;
  SanitizeState& operator=(const SanitizeState&) = delete;

  // A mark already in the folder means a sanitize did not complete, and the unit starts out
  // failed as it would have; throws std::runtime_error when the mark cannot be read.
  void LoadMark();

  // Held by a command that touches the medium from before it looks at the stage until it
  // ends: a sanitize that starts meanwhile waits for it before any block changes.
  class MediumUse {
   public:
    explicit MediumUse(std::atomic<int>* count) : count_(count) {
      if (count_) count_->fetch_add(1, std::memory_order_seq_cst);
    }
    ~MediumUse() {
      if (count_) count_->fetch_sub(1, std::memory_order_seq_cst);
    }
    MediumUse(const MediumUse&) = delete;
    MediumUse& operator=(const MediumUse&) = delete;
    // Leaves the count up past this guard, for a command whose I/O outlives the call that
    // started it: EndMediumUse takes it down when the I/O ends. True when it counted.
    bool Carry() {
      const bool counted = count_ != nullptr;
      count_ = nullptr;
      return counted;
    }

   private:
    std::atomic<int>* count_;
  };
  MediumUse UseMedium(Sanitizing how) {
    return MediumUse(how == Sanitizing::kRefused ? &medium_users_ : nullptr);
  }
  void EndMediumUse() { medium_users_.fetch_sub(1, std::memory_order_seq_cst); }

  // Answers a command that may not run in the present stage; false lets it run.
  bool Refuses(Sanitizing how, ScsiResponse& r) const;
  // The sense data REQUEST SENSE reports for the sanitize, if any.
  bool Sense(ScsiResponse& r) const { return Refuses(Sanitizing::kRefused, r); }

  // Runs a SANITIZE whose CDB and parameters were checked: leaves a failure, or starts the
  // work and, unless immediate, answers when it ends.
  void Run(const Request& request, Work work, ScsiResponse& r);

  bool Stopping() const { return stop_.load(std::memory_order_relaxed); }
  void ReportProgress(std::uint64_t done, std::uint64_t total);

  // Ends the present sanitize between two chunks, for the target's stop; no new one starts.
  // Gives how far it got, in percent, when one was running.
  std::optional<unsigned> Stop();

 private:
  enum class Stage : std::uint8_t {
    kNone,
    kRunning,
    kFailedRestricted,    // only a new, successful sanitize leaves it
    kFailedUnrestricted,  // EXIT FAILURE MODE leaves it too
  };
  // How one sanitize ended, for the command that waits for it (guarded by mutex_).
  struct Outcome {
    bool done = false;
    bool ok = false;
  };

  bool MayStartLocked(const Request& request, Stage stage, ScsiResponse& r) const;
  std::shared_ptr<Outcome> LaunchLocked(const Request& request, Stage stage, Work work,
                                        ScsiResponse& r);
  void Perform(const Work& work, bool ause, Outcome& outcome);
  void SetInProgress(ScsiResponse& r) const;
  int WriteMark(bool ause) const;
  void RemoveMark() const;
  void RestoreMark(Stage before) const;

  const std::shared_ptr<const StateFolder> folder_;  // null: no mark is kept
  const std::string mark_;                           // the mark's name in the folder

  std::atomic<Stage> stage_{Stage::kNone};
  std::atomic<std::uint16_t> progress_{0};  // done, out of 65536
  std::atomic<int> medium_users_{0};
  std::mutex mutex_;  // one SANITIZE at a time; guards the thread and the outcomes
  std::condition_variable changed_;
  bool stopping_ = false;  // the target stops: no new sanitize, the present one ends
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vandelor::iscsi::scsi
