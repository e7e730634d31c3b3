#include "iscsi/session/session_table.h"

#include <algorithm>
#include <iterator>

namespace vandelor::iscsi {

void SessionTable::Add(SessionMember* c) {
  const std::lock_guard lock(mutex_);
  all_.insert(c);
}

void SessionTable::Remove(SessionMember* c) {
  {
    const std::lock_guard lock(mutex_);
    all_.erase(c);
    for (auto it = by_port_.begin(); it != by_port_.end(); ++it) {
      if (it->second.connection == c) {
        by_port_.erase(it);
        break;
      }
    }
    for (auto it = claimants_.begin(); it != claimants_.end();) {
      std::erase(it->second, c);
      it = it->second.empty() ? claimants_.erase(it) : std::next(it);
    }
  }
  changed_.notify_all();
}

bool SessionTable::HasSession(const std::string& port, std::uint16_t tsih) {
  const std::lock_guard lock(mutex_);
  const auto it = by_port_.find(port);
  return it != by_port_.end() && it->second.tsih == tsih;
}

std::optional<std::uint16_t> SessionTable::Claim(SessionMember* c, const std::string& port,
                                                 std::uint16_t tsih,
                                                 std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (tsih == 0) {
    tsih = next_tsih_++;
    if (next_tsih_ == 0) next_tsih_ = 1;
  }
  // The port is ours at once: a login racing this one either came first and is ended here,
  // or comes later and ends this one.
  by_port_[port] = {c, tsih};
  auto& claimants = claimants_[port];
  if (std::find(claimants.begin(), claimants.end(), c) == claimants.end()) claimants.push_back(c);
  for (auto* other : claimants) {
    if (other != c) other->Drop();
  }
  changed_.notify_all();
  const auto superseded = [&] {
    const auto it = by_port_.find(port);
    return it == by_port_.end() || it->second.connection != c;
  };
  // The older connections leave the table when their threads have finished the command in
  // hand and told the device their nexus is gone.
  const bool settled = changed_.wait_for(lock, limit, [&] {
    if (superseded()) return true;
    const auto& now = claimants_[port];
    return now.size() == 1 && now.front() == c;
  });
  if (!settled || superseded()) return std::nullopt;
  return tsih;
}

void SessionTable::StopAll() {
  const std::lock_guard lock(mutex_);
  for (auto* c : all_) c->StopReading();
}

void SessionTable::DropAllExcept(const SessionMember* keep) {
  const std::lock_guard lock(mutex_);
  for (auto* c : all_) {
    if (c != keep) c->Drop();
  }
}

void SessionTable::WaitEmpty() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return all_.empty(); });
}

bool SessionTable::WaitEmptyFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return all_.empty(); });
}

}  // namespace vandelor::iscsi
