#include "iscsi/session/write_memory.h"

namespace vandelor::iscsi {

bool WriteMemory::Reserve(std::size_t bytes) {
  const std::lock_guard lock(mutex_);
  if (bytes > reservable() - reserved_) return false;
  reserved_ += bytes;
  return true;
}

void WriteMemory::Unreserve(std::size_t bytes) {
  const std::lock_guard lock(mutex_);
  reserved_ -= bytes;
}

bool WriteMemory::Borrow(std::size_t from, std::size_t to, bool spare) {
  const std::lock_guard lock(mutex_);
  if (spare && to > from && borrowed_ - from + to > shared() / 2) return false;
  if (to > from) {
    const std::size_t more = to - from;
    if (to > shared() / 4 || more > shared() - borrowed_) return false;
    borrowed_ += more;
  } else {
    borrowed_ -= from - to;
  }
  return true;
}

std::size_t WriteMemory::reserved() const {
  const std::lock_guard lock(mutex_);
  return reserved_;
}

std::size_t WriteMemory::borrowed() const {
  const std::lock_guard lock(mutex_);
  return borrowed_;
}

bool SessionMemory::Open(std::size_t command_bytes, std::size_t slot_bytes) {
  Close();
  if (!memory_.Reserve(command_bytes + slot_bytes)) return false;
  reserved_ = command_bytes + slot_bytes;
  slot_bytes_ = slot_bytes;
  return true;
}

void SessionMemory::Close() {
  memory_.Borrow(borrowed_, 0);
  borrowed_ = 0;
  if (reserved_ != 0) memory_.Unreserve(reserved_);
  reserved_ = 0;
  slot_bytes_ = 0;
}

bool SessionMemory::Hold(std::size_t beyond_oldest, bool spare) {
  const std::size_t wanted = beyond_oldest > slot_bytes_ ? beyond_oldest - slot_bytes_ : 0;
  if (wanted == borrowed_) return true;
  if (!memory_.Borrow(borrowed_, wanted, spare)) return false;
  borrowed_ = wanted;
  return true;
}

}  // namespace vandelor::iscsi
