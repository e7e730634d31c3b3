#include "iscsi/session/task_order.h"

#include <algorithm>
#include <limits>

namespace vandelor::iscsi {
namespace {

// ACA tasks are handled as ORDERED: NACA is never accepted, so no ACA condition exists for one
// to be let through.
bool Ordered(const TaskTraits& t) {
  return t.attribute == TaskAttribute::kOrdered || t.attribute == TaskAttribute::kAca;
}

// Waits for every earlier task of its LUN to end.
bool NeedsAllEarlierEnded(const TaskTraits& t) {
  return t.attribute != TaskAttribute::kHeadOfQueue && (Ordered(t) || t.exclusive);
}

// Holds back every later task of its LUN but HEAD OF QUEUE ones until it ends.
bool HoldsBackLater(const TaskTraits& t) {
  return Ordered(t) || t.exclusive;
}

std::uint64_t End(const TaskTraits& t) {
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - t.lba;
  return t.lba + std::min(t.blocks, room);
}

// Whether running the two side by side could make their order show: they touch a common
// block and one of them changes it. A writer without a range may touch any block; a reader
// without one (INQUIRY, REPORT LUNS) touches none; nor does an empty range.
bool Conflict(const TaskTraits& a, const TaskTraits& b) {
  if (!a.writes && !b.writes) return false;
  if ((!a.has_range && !a.writes) || (!b.has_range && !b.writes)) return false;
  if (!a.has_range || !b.has_range) return true;
  if (a.blocks == 0 || b.blocks == 0) return false;
  return a.lba < End(b) && b.lba < End(a);
}

}  // namespace

bool TaskOrder::Arrive(const TaskTraits& task) {
  if (task.attribute == TaskAttribute::kHeadOfQueue) {
    // It goes to the head of its LUN's queue: ahead of every waiting task, so those that wait
    // for earlier ones wait for it too.
    const auto waiting = std::find_if(tasks_.begin(), tasks_.end(), [&](const Entry& e) {
      return !e.started && e.traits.lun == task.lun;
    });
    Add(tasks_.insert(waiting, Entry{task, true}));
    return true;
  }
  tasks_.push_back(Entry{task, false});
  // Plain reads among plain reads, the common case, need no look at the others.
  const bool alone = holding_back_ == 0 && (writers_ == 0 || !task.has_range) && !task.writes &&
                     !NeedsAllEarlierEnded(task);
  tasks_.back().started = alone || MayStart(tasks_.size() - 1);
  Add(tasks_.end() - 1);
  return tasks_.back().started;
}

void TaskOrder::Finish(std::uint32_t itt, std::vector<std::uint32_t>& ready) {
  Remove(itt, ready);
}

bool TaskOrder::Remove(std::uint32_t itt, std::vector<std::uint32_t>& ready) {
  const auto it = Find(itt);
  if (it == tasks_.end()) return false;
  const std::uint64_t lun = it->traits.lun;
  holding_back_ -= HoldsBackLater(it->traits);
  writers_ -= it->traits.writes;
  waiting_ -= !it->started;
  tasks_.erase(it);
  if (waiting_ > 0) Release(lun, ready);
  return true;
}

bool TaskOrder::Started(std::uint32_t itt) const {
  const auto it = std::find_if(tasks_.begin(), tasks_.end(),
                               [itt](const Entry& e) { return e.traits.itt == itt; });
  return it != tasks_.end() && it->started;
}

std::size_t TaskOrder::size() const {
  return tasks_.size();
}

std::vector<TaskOrder::Entry>::iterator TaskOrder::Find(std::uint32_t itt) {
  return std::find_if(tasks_.begin(), tasks_.end(),
                      [itt](const Entry& e) { return e.traits.itt == itt; });
}

void TaskOrder::Add(std::vector<Entry>::iterator it) {
  holding_back_ += HoldsBackLater(it->traits);
  writers_ += it->traits.writes;
  waiting_ += !it->started;
}

bool TaskOrder::MayStart(std::size_t index) const {
  const TaskTraits& task = tasks_[index].traits;
  const bool needs_all_ended = NeedsAllEarlierEnded(task);
  for (std::size_t i = 0; i < index; ++i) {
    const TaskTraits& earlier = tasks_[i].traits;
    if (earlier.lun != task.lun) continue;
    if (needs_all_ended || HoldsBackLater(earlier) || Conflict(earlier, task)) return false;
  }
  return true;
}

void TaskOrder::Release(std::uint64_t lun, std::vector<std::uint32_t>& ready) {
  for (std::size_t i = 0; i < tasks_.size() && waiting_ > 0; ++i) {
    Entry& e = tasks_[i];
    if (e.started || e.traits.lun != lun) continue;
    if (MayStart(i)) {
      e.started = true;
      --waiting_;
      ready.push_back(e.traits.itt);
    } else if (HoldsBackLater(e.traits)) {
      break;  // everything after it waits for it
    }
  }
}

}  // namespace vandelor::iscsi
