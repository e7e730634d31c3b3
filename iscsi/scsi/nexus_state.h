// What the device keeps per I_T nexus: the unit attentions each one has yet to hear, its
// PREVENT ALLOW MEDIUM REMOVAL setting and the EXTENDED COPY lists it runs or whose results it
// may still ask for. Safe to use from several connection threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "iscsi/scsi/lun.h"

namespace vandelor::iscsi::scsi {

// What RECEIVE COPY RESULTS reports of one finished EXTENDED COPY.
struct CopyResult {
  std::uint8_t list_id = 0;
  bool failed = false;              // ended with an error while processing segments
  std::uint16_t segments_done = 0;  // segments processed in full
  std::uint64_t bytes_done = 0;     // bytes written to the destination
  // The sense data the command ended with, held for FAILED SEGMENT DETAILS until read.
  std::vector<std::uint8_t> failure_sense;
};

class NexusTable {
 public:
  // A new nexus starts afresh, with the power-on unit attention.
  void LoggedIn(NexusId nexus);
  void LoggedOut(NexusId nexus);
  // A logical unit reset: every nexus hears of it once and its medium removal is allowed again.
  void Reset();
  // Queues a unit attention (ASC << 8 | ASCQ) for one nexus, unless it already waits there.
  void Raise(NexusId nexus, std::uint16_t code);
  // Queues it for every nexus.
  void RaiseForAll(std::uint16_t code);
  // Queues it for every nexus but the one whose command caused it.
  void RaiseForOthers(NexusId except, std::uint16_t code);

  // The oldest unit attention waiting for the nexus, taken off its queue.
  std::optional<std::uint16_t> TakeUnitAttention(NexusId nexus);
  void SetPreventRemoval(NexusId nexus, bool prevent);

  // EXTENDED COPY lists named by their identifier. Starting one drops what was held under its
  // identifier; false when a copy with that identifier is still running for the nexus.
  bool StartCopy(NexusId nexus, std::uint8_t list_id);
  // Ends a started copy; with a result, holds it for RECEIVE COPY RESULTS (the newest
  // kHeldCopyResults per nexus).
  void FinishCopy(NexusId nexus, std::uint8_t list_id, std::optional<CopyResult> result);
  std::optional<CopyResult> FindCopyResult(NexusId nexus, std::uint8_t list_id);
  // FAILED SEGMENT DETAILS are given once: read in full, they are dropped.
  void DropFailureDetails(NexusId nexus, std::uint8_t list_id);
  static constexpr std::size_t kHeldCopyResults = 16;

 private:
  struct State {
    std::vector<std::uint16_t> unit_attentions;  // oldest first
    bool prevent_removal = false;
    std::vector<std::uint8_t> running_copies;  // list identifiers
    std::vector<CopyResult> copy_results;      // oldest first
  };
  static void Queue(State& state, std::uint16_t code);
  void RecountPendingLocked();

  std::mutex mutex_;
  std::unordered_map<NexusId, State> nexuses_;
  // Lets commands skip the lock when no nexus has a unit attention waiting.
  std::atomic<bool> attention_pending_{false};
};

}  // namespace vandelor::iscsi::scsi
