#include "iscsi/session/task_order.h"

#include <algorithm>

namespace vandelor::iscsi {

bool TaskOrder::Arrive(const TaskTraits& task) {
  tasks_.push_back({task, true});
  return true;
}

void TaskOrder::Finish(std::uint32_t itt, std::vector<std::uint32_t>& ready) {
  Remove(itt, ready);
}

bool TaskOrder::Remove(std::uint32_t itt, std::vector<std::uint32_t>& /*ready*/) {
  const auto it = std::find_if(tasks_.begin(), tasks_.end(),
                               [itt](const Entry& e) { return e.traits.itt == itt; });
  if (it == tasks_.end()) return false;
  tasks_.erase(it);
  return true;
}

bool TaskOrder::Started(std::uint32_t itt) const {
  return std::any_of(tasks_.begin(), tasks_.end(),
                     [itt](const Entry& e) { return e.traits.itt == itt && e.started; });
}

std::size_t TaskOrder::size() const {
  return tasks_.size();
}

}  // namespace vandelor::iscsi
