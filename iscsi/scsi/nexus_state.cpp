#include "iscsi/scsi/nexus_state.h"

#include <algorithm>

#include "iscsi/scsi/sense.h"

namespace vandelor::iscsi::scsi {

void NexusTable::RecountPendingLocked() {
  bool any = false;
  for (const auto& [id, state] : nexuses_) any = any || !state.unit_attentions.empty();
  attention_pending_.store(any, std::memory_order_release);
}

void NexusTable::Queue(State& state, std::uint16_t code) {
  auto& queue = state.unit_attentions;
  if (std::find(queue.begin(), queue.end(), code) == queue.end()) queue.push_back(code);
}

void NexusTable::LoggedIn(NexusId nexus) {
  std::lock_guard lock(mutex_);
  State& state = nexuses_[nexus];
  state = State{};
  state.unit_attentions.push_back(asc::kPowerOnOrReset);
  RecountPendingLocked();
}

void NexusTable::LoggedOut(NexusId nexus) {
  std::lock_guard lock(mutex_);
  nexuses_.erase(nexus);
  RecountPendingLocked();
}

// Every nexus hears of the reset, the one that asked for it included: SAM has a logical unit
// reset establish the unit attention for all of them, and multipath initiators rely on it.
void NexusTable::Reset() {
  std::lock_guard lock(mutex_);
  for (auto& [id, state] : nexuses_) {
    state.prevent_removal = false;
    Queue(state, asc::kPowerOnOrReset);
  }
  RecountPendingLocked();
}

void NexusTable::Raise(NexusId nexus, std::uint16_t code) {
  std::lock_guard lock(mutex_);
  const auto it = nexuses_.find(nexus);
  if (it == nexuses_.end()) return;
  Queue(it->second, code);
  RecountPendingLocked();
}

void NexusTable::RaiseForOthers(NexusId except, std::uint16_t code) {
  std::lock_guard lock(mutex_);
  for (auto& [id, state] : nexuses_) {
    if (id != except) Queue(state, code);
  }
  RecountPendingLocked();
}

std::optional<std::uint16_t> NexusTable::TakeUnitAttention(NexusId nexus) {
  if (!attention_pending_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto it = nexuses_.find(nexus);
  if (it == nexuses_.end() || it->second.unit_attentions.empty()) return std::nullopt;
  auto& queue = it->second.unit_attentions;
  const std::uint16_t code = queue.front();
  queue.erase(queue.begin());
  RecountPendingLocked();
  return code;
}

void NexusTable::SetPreventRemoval(NexusId nexus, bool prevent) {
  std::lock_guard lock(mutex_);
  const auto it = nexuses_.find(nexus);
  if (it != nexuses_.end()) it->second.prevent_removal = prevent;
}

}  // namespace vandelor::iscsi::scsi
