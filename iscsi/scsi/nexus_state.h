// What the device keeps per I_T nexus: the unit attentions each one has yet to hear and its
// PREVENT ALLOW MEDIUM REMOVAL setting. Safe to use from several connection threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "iscsi/scsi/lun.h"

namespace vandelor::iscsi::scsi {

class NexusTable {
 public:
  // A new nexus starts afresh, with the power-on unit attention.
  void LoggedIn(NexusId nexus);
  void LoggedOut(NexusId nexus);
  // A logical unit reset: every nexus hears of it once and its medium removal is allowed again.
  void Reset();
  // Queues a unit attention (ASC << 8 | ASCQ) for one nexus, unless it already waits there.
  void Raise(NexusId nexus, std::uint16_t code);
  // Queues it for every nexus but the one whose command caused it.
  void RaiseForOthers(NexusId except, std::uint16_t code);

  // The oldest unit attention waiting for the nexus, taken off its queue.
  std::optional<std::uint16_t> TakeUnitAttention(NexusId nexus);
  void SetPreventRemoval(NexusId nexus, bool prevent);

 private:
  struct State {
    std::vector<std::uint16_t> unit_attentions;  // oldest first
    bool prevent_removal = false;
  };
  static void Queue(State& state, std::uint16_t code);
  void RecountPendingLocked();

  std::mutex mutex_;
  std::unordered_map<NexusId, State> nexuses_;
  // Lets commands skip the lock when no nexus has a unit attention waiting.
  std::atomic<bool> attention_pending_{false};
};

}  // namespace vandelor::iscsi::scsi
