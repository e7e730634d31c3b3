/*
 * Keeps per-nexus state under one mutex. A login replaces a nexus's state and queues the power-on
 * attention, raises add unit attention codes without duplicates, and TakeUnitAttention takes the
 * oldest. Each method that changes an attention queue recomputes attention_pending_ while still
 * holding the lock. Copy bookkeeping tracks the running list identifiers and a bounded,
 * oldest-first list of held results per nexus. Calls for a nexus that is not logged in change or
 * return nothing, except StartCopy, which lets the copy go ahead.
 */
#include "iscsi/scsi/nexus_state.h"

#include <algorithm>

#include "iscsi/scsi/sense.h"

namespace vandelor::iscsi::scsi {

// Callers hold mutex_. Scans every nexus; the release store pairs with the acquire load in
// TakeUnitAttention.
void NexusTable::RecountPendingLocked() {
  bool any = false;
  for (const auto& [id, state] : nexuses_) any = any || !state.unit_attentions.empty();
  attention_pending_.store(any, std::memory_order_release);
}

void NexusTable::Queue(State& state, std::uint16_t code) {
  auto& queue = state.unit_attentions;
  // Two resets before the host reads anything leave a single power-on code queued.
  if (std::find(queue.begin(), queue.end(), code) == queue.end()) queue.push_back(code);
}

void NexusTable::LoggedIn(NexusId nexus) {
  std::lock_guard lock(mutex_);
  State& state = nexuses_[nexus];
  // Also drops whatever an earlier login under the same id left behind, its running copies and
  // held results included.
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
// Held copy results go with it.
void NexusTable::Reset() {
  std::lock_guard lock(mutex_);
  for (auto& [id, state] : nexuses_) {
    state.prevent_removal = false;
    state.copy_results.clear();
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

void NexusTable::RaiseForAll(std::uint16_t code) {
  std::lock_guard lock(mutex_);
  for (auto& [id, state] : nexuses_) Queue(state, code);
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
  // A false read skips the lock; an attention raised at that moment is taken by a later command.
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

bool NexusTable::StartCopy(NexusId nexus, std::uint8_t list_id) {
  std::lock_guard lock(mutex_);
  const auto it = nexuses_.find(nexus);
  if (it == nexuses_.end()) return true;  // not logged in: nothing is kept for it
  State& state = it->second;
  auto& running = state.running_copies;
  // A running duplicate is refused and its held result stays.
  if (std::find(running.begin(), running.end(), list_id) != running.end()) return false;
  running.push_back(list_id);
  // A new copy under this id must not report the old copy's result.
  std::erase_if(state.copy_results,
                [list_id](const CopyResult& c) { return c.list_id == list_id; });
  return true;
}

void NexusTable::FinishCopy(NexusId nexus, std::uint8_t list_id, std::optional<CopyResult> result) {
  std::lock_guard lock(mutex_);
  const auto it = nexuses_.find(nexus);
  if (it == nexuses_.end()) return;  // logged out meanwhile: nothing is kept for it
  State& state = it->second;
  // Done before the result check, so a copy ending without a result still frees its id.
  std::erase(state.running_copies, list_id);
  if (!result) return;
  auto& held = state.copy_results;
  std::erase_if(held, [list_id](const CopyResult& c) { return c.list_id == list_id; });
  // Only a new id can overflow, since an id already held was just erased: with 16 held, the oldest
  // goes.
  if (held.size() >= kHeldCopyResults) held.erase(held.begin());
  held.push_back(std::move(*result));
}

std::optional<CopyResult> NexusTable::FindCopyResult(NexusId nexus, std::uint8_t list_id) {
  std::lock_guard lock(mutex_);
  const auto it = nexuses_.find(nexus);
  if (it == nexuses_.end()) return std::nullopt;
  for (const CopyResult& c : it->second.copy_results) {
    // Returned by value, so the caller can read it after the lock is released.
    if (c.list_id == list_id) return c;
  }
  return std::nullopt;
}

void NexusTable::DropFailureDetails(NexusId nexus, std::uint8_t list_id) {
  std::lock_guard lock(mutex_);
  const auto it = nexuses_.find(nexus);
  if (it == nexuses_.end()) return;
  for (CopyResult& c : it->second.copy_results) {
    // Only the sense goes; the counts stay for later RECEIVE COPY RESULTS.
    if (c.list_id == list_id) c.failure_sense.clear();
  }
}

}  // namespace vandelor::iscsi::scsi
