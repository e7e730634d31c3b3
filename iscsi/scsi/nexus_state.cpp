#include "iscsi/scsi/disk_device.h"
#include "iscsi/scsi/disk_internal.h"
#include "iscsi/scsi/scsi_codes.h"
#include "iscsi/scsi/sense.h"

namespace vandelor::iscsi::scsi {

void Disk::RecountPendingLocked() {
  bool any = false;
  for (const auto& [id, state] : nexuses_) any = any || !state.unit_attentions.empty();
  attention_pending_.store(any, std::memory_order_release);
}

void Disk::NexusLoggedIn(NexusId nexus) {
  std::lock_guard lock(nexus_mutex_);
  NexusState& state = nexuses_[nexus];
  state = NexusState{};
  state.unit_attentions.push_back(asc::kPowerOnOrReset);
  RecountPendingLocked();
}

void Disk::NexusLoggedOut(NexusId nexus) {
  std::lock_guard lock(nexus_mutex_);
  nexuses_.erase(nexus);
  RecountPendingLocked();
}

// Every nexus hears of the reset, the one that asked for it included: SAM has a logical unit
// reset establish the unit attention for all of them, and multipath initiators rely on it.
void Disk::Reset(NexusId from) {
  (void)from;
  std::lock_guard lock(nexus_mutex_);
  for (auto& [id, state] : nexuses_) {
    state.prevent_removal = false;
    auto& queue = state.unit_attentions;
    if (std::find(queue.begin(), queue.end(), asc::kPowerOnOrReset) == queue.end()) {
      queue.push_back(asc::kPowerOnOrReset);
    }
  }
  RecountPendingLocked();
}

bool Disk::TakeUnitAttention(NexusId nexus, ScsiResponse& r) {
  if (!attention_pending_.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(nexus_mutex_);
  const auto it = nexuses_.find(nexus);
  if (it == nexuses_.end() || it->second.unit_attentions.empty()) return false;
  auto& queue = it->second.unit_attentions;
  SetCheckCondition(r, sense_key::kUnitAttention, queue.front());
  queue.erase(queue.begin());
  RecountPendingLocked();
  return true;
}

}  // namespace vandelor::iscsi::scsi
