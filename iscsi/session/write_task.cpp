#include "iscsi/session/write_task.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace vandelor::iscsi {
namespace {

// Buffers from this size on are mapped: untouched pages take no memory, and a buffer let go
// goes back to the system at once. Finished writes are kept with their buffers for the next
// ones, which saves mapping and faulting in a large buffer for every command; as many as the
// window has writes, since several often end before the next ones come. What they keep is
// counted like data, so the write memory bounds them.
constexpr std::size_t kMappedBuffer = 128 * 1024;
constexpr std::size_t kMaxSpareTasks = CommandWindow::kSize;

const char* CheckUnsolicited(const WriteTask& task, const DataOut& pdu) {
  if (!task.unsolicited_open) return "unsolicited data that was not allowed";
  if (pdu.data_sn != task.unsolicited_data_sn) return "a wrong DataSN";
  if (pdu.offset != task.received) return "a wrong buffer offset";
  if (std::uint64_t{pdu.offset} + pdu.length > task.unsolicited_limit) {
    return "more unsolicited data than FirstBurstLength allows";
  }
  return nullptr;
}

std::vector<R2tState>::const_iterator FindR2t(const WriteTask& task, std::uint32_t ttt) {
  return std::find_if(task.r2ts.begin(), task.r2ts.end(),
                      [&](const R2tState& r) { return r.ttt == ttt; });
}

bool EndsBurst(const R2tState& r2t, const DataOut& pdu) {
  return pdu.offset + pdu.length == r2t.offset + r2t.length;
}

}  // namespace

void WriteBuffer::Allocate(std::size_t bytes) {
  if (bytes <= capacity_ && !(mapped_ && bytes < kMappedBuffer)) return;
  Free();
  if (bytes >= kMappedBuffer) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(p);
    mapped_ = true;
  } else {
    data_ = new std::uint8_t[bytes];
  }
  capacity_ = bytes;
}

void WriteBuffer::Free() {
  if (data_ == nullptr) return;
  if (mapped_) {
    munmap(data_, capacity_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  capacity_ = 0;
  mapped_ = false;
}

const char* CheckDataOut(const WriteTask& task, const DataOut& pdu) {
  if (pdu.ttt == kReservedTag) return CheckUnsolicited(task, pdu);
  const auto it = FindR2t(task, pdu.ttt);
  if (it == task.r2ts.end()) return "an unknown Target Transfer Tag";
  if (pdu.data_sn != it->next_data_sn) return "a wrong DataSN";
  if (pdu.offset != it->offset + it->received) return "a wrong buffer offset";
  if (std::uint64_t{pdu.offset} + pdu.length > std::uint64_t{it->offset} + it->length) {
    return "more data than the R2T asked for";
  }
  if (pdu.final && !EndsBurst(*it, pdu)) return "the F bit before the end of the burst";
  return nullptr;
}

void AcceptDataOut(WriteTask& task, const DataOut& pdu) {
  task.received += pdu.length;
  if (pdu.ttt == kReservedTag) {
    ++task.unsolicited_data_sn;
    if (pdu.final || task.received >= task.unsolicited_limit) task.unsolicited_open = false;
    return;
  }
  const auto found = FindR2t(task, pdu.ttt);
  auto it = task.r2ts.begin() + (found - task.r2ts.cbegin());
  ++it->next_data_sn;
  it->received += pdu.length;
  if (EndsBurst(*it, pdu)) task.r2ts.erase(it);
}

WriteTask* WriteTasks::Find(std::uint32_t itt) {
  for (auto& t : tasks_) {
    if (t->itt == itt && !t->running) return t.get();
  }
  return nullptr;
}

WriteTask* WriteTasks::Start(const WriteStart& start, std::uint32_t immediate_length,
                             const SessionParams& params, std::uint32_t open_slots) {
  const std::uint32_t unsolicited_limit =
      std::min(start.expected_length, params.first_burst_length);
  // A command without the F bit announces unsolicited Data-Out PDUs; immediate data that
  // fills the first burst leaves no room for them, even without the F bit.
  const bool unsolicited_open =
      !start.final && !params.initial_r2t && immediate_length < unsolicited_limit;
  const std::uint32_t allowed = unsolicited_open ? unsolicited_limit : immediate_length;
  // A command from the window used the room its slot held. An immediate one, unless it is the
  // only write (which the reservation holds), needs room of its own.
  if (start.immediate && !tasks_.empty() && !HoldMore(allowed, open_slots)) return nullptr;
  // A kept buffer large enough is taken with what it counts; any kept task will do otherwise.
  std::unique_ptr<WriteTask> task;
  auto fits = std::find_if(spare_.begin(), spare_.end(), [&](const auto& t) {
    return t->buffer.capacity() >= start.expected_length;
  });
  if (fits == spare_.end()) {
    fits = std::find_if(spare_.begin(), spare_.end(),
                        [](const auto& t) { return t->buffer.capacity() == 0; });
  }
  if (fits != spare_.end()) {
    task = std::move(*fits);
    spare_.erase(fits);
    spare_bytes_ -= task->buffer.capacity();
  } else {
    task = std::make_unique<WriteTask>();
  }
  WriteTask& t = *task;
  t.itt = start.itt;
  t.lun_field = start.lun_field;
  t.lun = start.lun;
  t.cdb.assign(start.cdb.begin(), start.cdb.end());
  t.expected_length = start.expected_length;
  t.read = start.read;
  t.immediate = start.immediate;
  t.attribute = start.attribute;
  t.resident = t.buffer.capacity();
  if (t.resident == 0) t.buffer.Allocate(start.expected_length);
  t.r2ts.clear();
  t.r2t_sn = 0;
  t.unsolicited_data_sn = 0;
  t.unsolicited_limit = unsolicited_limit;
  t.received = immediate_length;
  t.next_r2t_offset = immediate_length;
  t.unsolicited_open = unsolicited_open;
  t.allowed = allowed;
  t.waiting_for_memory = false;
  t.running = false;
  tasks_.push_back(std::move(task));
  HoldWindow(open_slots);
  return &t;
}

std::unique_ptr<WriteTask> WriteTasks::Take(std::uint32_t itt) {
  for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
    if ((*it)->itt == itt) {
      auto task = std::move(*it);
      tasks_.erase(it);
      return task;
    }
  }
  return nullptr;
}

void WriteTasks::Recycle(std::unique_ptr<WriteTask> task) {
  if (!task || spare_.size() >= kMaxSpareTasks) return;
  // What ended gives its memory back first; then the buffer is kept if that holds.
  HoldWindow(open_slots_);
  const std::size_t bytes = task->buffer.capacity();
  spare_bytes_ += bytes;
  spare_.push_back(std::move(task));
  if (memory_ != nullptr && !memory_->Hold(BeyondOldest(open_slots_), true)) {
    spare_bytes_ -= bytes;
    spare_.back()->buffer.Free();
  }
}

void WriteTasks::ReleaseSpare() {
  spare_.clear();
  spare_bytes_ = 0;
  HoldWindow(open_slots_);
}

bool WriteTasks::HoldMore(std::size_t extra, std::uint32_t open_slots) {
  open_slots_ = open_slots;
  if (memory_ == nullptr || memory_->Hold(BeyondOldest(open_slots) + extra)) return true;
  if (spare_bytes_ == 0) return false;
  spare_.clear();
  spare_bytes_ = 0;
  return memory_->Hold(BeyondOldest(open_slots) + extra);
}

void WriteTasks::DropAll() {
  std::erase_if(tasks_, [](const auto& t) { return !t->running; });
}

void WriteTasks::DropLun(std::uint64_t lun) {
  std::erase_if(tasks_, [&](const auto& t) { return t->lun == lun && !t->running; });
}

std::uint32_t WriteTasks::queued() const {
  return static_cast<std::uint32_t>(std::count_if(
      tasks_.begin(), tasks_.end(), [](const auto& t) { return !t->immediate && !t->running; }));
}

std::size_t WriteTasks::immediate() const {
  return static_cast<std::size_t>(std::count_if(
      tasks_.begin(), tasks_.end(), [](const auto& t) { return t->immediate && !t->running; }));
}

bool WriteTasks::waiting_for_memory() const {
  return std::any_of(tasks_.begin(), tasks_.end(),
                     [](const auto& t) { return t->waiting_for_memory; });
}

std::size_t WriteTasks::BeyondOldest(std::uint32_t open_slots) const {
  std::size_t bytes = std::size_t{open_slots} * (memory_ != nullptr ? memory_->slot_bytes() : 0);
  for (std::size_t i = 1; i < tasks_.size(); ++i) bytes += tasks_[i]->held();
  bytes += spare_bytes_;
  // With no write going on, the reservation that holds the oldest write holds a kept buffer,
  // the next write's.
  if (tasks_.empty()) {
    std::size_t largest = 0;
    for (const auto& t : spare_) largest = std::max(largest, t->buffer.capacity());
    bytes -= largest;
  }
  return bytes;
}

bool WriteTasks::HoldWindow(std::uint32_t open_slots) {
  return HoldMore(0, open_slots);
}

std::optional<R2tState> WriteTasks::PlanR2t(WriteTask& task, const SessionParams& params,
                                            std::uint32_t open_slots) {
  if (task.unsolicited_open) return std::nullopt;  // the initiator is still sending unasked
  if (task.next_r2t_offset < task.received) task.next_r2t_offset = task.received;
  if (task.r2ts.size() >= params.max_outstanding_r2t ||
      task.next_r2t_offset >= task.expected_length) {
    return std::nullopt;
  }
  const std::uint32_t length =
      std::min(params.max_burst_length, task.expected_length - task.next_r2t_offset);
  const bool oldest = !tasks_.empty() && tasks_.front().get() == &task;
  const std::size_t more = std::max(task.held(), std::size_t{task.allowed} + length) - task.held();
  if (!oldest && !HoldMore(more, open_slots)) {
    task.waiting_for_memory = true;
    return std::nullopt;
  }
  task.waiting_for_memory = false;
  task.allowed += length;
  R2tState r2t;
  r2t.ttt = next_ttt_++;
  if (next_ttt_ == kReservedTag) next_ttt_ = 1;
  r2t.offset = task.next_r2t_offset;
  r2t.length = length;
  task.next_r2t_offset += r2t.length;
  task.r2ts.push_back(r2t);
  return r2t;
}

void OpenWindow(CommandWindow& window, WriteTasks& tasks, std::uint32_t in_flight) {
  tasks.HoldWindow(window.open());
  const std::uint32_t queued = tasks.queued() + in_flight;
  while (window.open() + queued < CommandWindow::kSize && tasks.HoldWindow(window.open() + 1)) {
    window.Widen();
  }
}

}  // namespace vandelor::iscsi
