#include "iscsi/session/session_table.h"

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
  }
  changed_.notify_all();
}

bool SessionTable::HasSession(const std::string& port, std::uint16_t tsih) {
  const std::lock_guard lock(mutex_);
  const auto it = by_port_.find(port);
  return it != by_port_.end() && it->second.tsih == tsih;
}

std::uint16_t SessionTable::Claim(SessionMember* c, const std::string& port, std::uint16_t tsih) {
  std::unique_lock lock(mutex_);
  auto it = by_port_.find(port);
  if (it != by_port_.end() && it->second.connection != c) {
    SessionMember* old = it->second.connection;
    old->Drop();
    // The old connection leaves the table when its thread has finished its last command.
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return all_.count(old) == 0; });
  }
  if (tsih == 0) {
    tsih = next_tsih_++;
    if (next_tsih_ == 0) next_tsih_ = 1;
  }
  by_port_[port] = {c, tsih};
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
