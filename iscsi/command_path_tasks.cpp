// Commands in flight: the pool of tasks, their start in the task order's turn, their end on
// whatever thread the device ends them, their answers, and aborting them.
#include <poll.h>
#include <unistd.h>

#include <cstdio>

#include "iscsi/command_path.h"
#include "iscsi/pdu/codec.h"
#include "iscsi/scsi/command_table.h"
#include "iscsi/scsi/scsi_codes.h"
#include "iscsi/scsi/sense.h"

namespace vandelor::iscsi {
namespace {

std::string CdbText(std::span<const std::uint8_t> cdb) {
  // Only the bytes the operation code's group uses.
  static constexpr std::size_t kGroupLength[8] = {6, 10, 10, 16, 16, 12, 16, 16};
  if (cdb.size() == 16 && !cdb.empty()) cdb = cdb.first(kGroupLength[cdb[0] >> 5]);
  std::string out;
  char b[4];
  for (auto byte : cdb) {
    std::snprintf(b, sizeof b, "%02x", byte);
    out += b;
  }
  return out;
}

// What a failed image access means, from the sense the disk answered with; nullptr when the
// answer is not an image failure.
const char* ImageFailure(const ScsiResponse& response) {
  if (response.status != ScsiStatus::kCheckCondition || response.sense_length < 14) {
    return nullptr;
  }
  const std::uint8_t key = scsi::SenseKeyOf(response);
  const std::uint16_t code = scsi::SenseCodeOf(response);
  if (key == scsi::sense_key::kMediumError) {
    if (code == scsi::asc::kSanitizeCommandFailed) {
      return "a sanitize did not complete: the disk refuses reads and writes until one does";
    }
    return code == scsi::asc::kUnrecoveredReadError ? "the image could not be read (I/O error)"
                                                    : "the image could not be written (I/O error)";
  }
  // EXTENDED COPY's own writes (its other aborts are the initiator's list at fault).
  if (key == scsi::sense_key::kCopyAborted) {
    if (code == scsi::asc::kSpaceAllocationFailedWriteProtect) {
      return "a copy within the image failed: no space left on its file system";
    }
    return code == scsi::asc::kThirdPartyDeviceFailure
               ? "a copy within the image failed (I/O error)"
               : nullptr;
  }
  if (key == scsi::sense_key::kDataProtect) {
    return code == scsi::asc::kWriteProtected
               ? "a write was refused: the image is read-only"
               : "the image could not be written: no space left on its file system";
  }
  return nullptr;
}

TaskAttribute AttributeOf(std::uint8_t attr) {
  // The reserved values are taken as the plain kind.
  return attr <= static_cast<std::uint8_t>(TaskAttribute::kAca) ? static_cast<TaskAttribute>(attr)
                                                                : TaskAttribute::kSimple;
}

}  // namespace

CommandPath::Task* CommandPath::Acquire(bool immediate) {
  if (free_.empty()) {
    if (pool_.size() >= kMaxTasks) return nullptr;
    pool_.push_back(std::make_unique<Task>());
    pool_.back()->path = this;
    free_.reserve(kMaxTasks);
    free_.push_back(pool_.back().get());
  }
  Task* task = free_.back();
  free_.pop_back();
  task->immediate = immediate;
  task->in_window = !immediate;
  task->aborted = false;
  if (immediate) {
    ++immediate_tasks_;
  } else {
    ++window_tasks_;
  }
  return task;
}

void CommandPath::LeaveWindow(Task& task) {
  if (!task.in_window) return;
  task.in_window = false;
  --window_tasks_;
}

void CommandPath::Release(Task& task) {
  if (task.state == State::kFree) return;
  if (task.has_write) writes_.Recycle(writes_.Take(task.itt));
  task.has_write = false;
  LeaveWindow(task);
  if (task.immediate) --immediate_tasks_;
  task.state = State::kFree;
  free_.push_back(&task);
}

CommandPath::Task* CommandPath::FindTask(std::uint32_t itt) {
  for (const auto& task : pool_) {
    if (task->state != State::kFree && task->itt == itt) return task.get();
  }
  return nullptr;
}

bool CommandPath::Submit(const WriteStart& command, WriteTask* write, Clock::time_point arrived) {
  Task* task = Acquire(command.immediate);
  if (task == nullptr) {
    // More commands than the window and the immediate slots allow: the initiator did not keep
    // to them, and hears the task set is full.
    const std::uint32_t r2t_count = write != nullptr ? write->r2t_sn : 0;
    if (write != nullptr) writes_.Finish(command.itt);
    ScsiResponse full;
    full.status = ScsiStatus::kTaskSetFull;
    return SendStatus(command, full, {}, r2t_count);
  }
  task->itt = command.itt;
  task->lun_field = command.lun_field;
  task->lun = command.lun;
  task->cdb.assign(command.cdb.begin(), command.cdb.end());
  task->has_write = write != nullptr;
  task->r2t_count = write != nullptr ? write->r2t_sn : 0;
  ScsiRequest& request = task->scsi.request;
  request.nexus = session_.nexus;
  request.lun = command.lun;
  request.cdb = task->cdb;
  request.expected_length = command.expected_length;
  request.read = command.read;
  request.write = write != nullptr;
  request.data_out = write != nullptr ? write->data() : std::span<const std::uint8_t>{};
  request.abandoned = &abandoned_;
  request.arrived = arrived;
  TaskTraits traits;
  traits.itt = command.itt;
  traits.lun = command.lun;
  traits.attribute = AttributeOf(command.attribute);
  const scsi::CommandOrdering ordering = scsi::OrderingOf(task->cdb);
  traits.exclusive = ordering.exclusive;
  traits.writes = ordering.writes;
  traits.has_range = ordering.has_range;
  traits.lba = ordering.lba;
  traits.blocks = ordering.blocks;
  task->state = State::kWaiting;
  if (order_.Arrive(traits)) ready_.push_back(command.itt);
  return Drain(true);
}

bool CommandPath::Start(Task& task) {
  // Answers gathered from earlier commands go out before one that may take long, or they
  // would wait for it; reads and plain writes keep gathering and cost no system call here.
  if (!scsi::ReturnsAtOnce(task.cdb) && !link_.Flush()) return false;
  task.state = State::kRunning;
  ++running_;
  task.scsi.response = ScsiResponse{};
  task.scsi.PushCompletion(&task);
  // Through Lun: the map's own overload is the waiting one.
  static_cast<Lun&>(*session_.luns).Execute(task.scsi);
  return true;
}

void CommandPath::Done(Task& task) {
  if (std::this_thread::get_id() == owner_) {
    // Within Execute (or a reset) on the connection's own thread: answered as soon as it
    // returns, with no lock and no system call.
    --running_;
    task.state = State::kDone;
    done_.push_back(&task);
    return;
  }
  bool first = false;
  {
    const std::lock_guard lock(remote_mutex_);
    first = remote_done_.empty();
    remote_done_.push_back(&task);
  }
  remote_news_.store(true, std::memory_order_release);
  if (first) {
    const std::uint64_t one = 1;
    // Never blocks: the counter would have to reach its limit.
    [[maybe_unused]] const ssize_t w = write(wake_fd_, &one, sizeof one);
  }
}

void CommandPath::Collect() {
  if (!remote_news_.exchange(false, std::memory_order_acquire)) return;
  const std::lock_guard lock(remote_mutex_);
  for (Task* task : remote_done_) {
    --running_;
    task->state = State::kDone;
    done_.push_back(task);
  }
  remote_done_.clear();
}

bool CommandPath::Pump() {
  return Drain(true);
}

void CommandPath::Woken() {
  // Only here, after a wait saw it readable: the news itself is in remote_news_, so a wake that
  // told of tasks already taken in costs one more look, never a wait that cannot end.
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t r = read(wake_fd_, &count, sizeof count);
}

bool CommandPath::Drain(bool start) {
  for (;;) {
    Collect();
    if (done_.empty() && (!start || ready_.empty())) return true;
    done_batch_.swap(done_);
    for (Task* task : done_batch_) {
      if (!Answer(*task)) {
        done_batch_.clear();
        return false;
      }
    }
    done_batch_.clear();
    if (!start) continue;
    starting_.swap(ready_);
    for (const std::uint32_t itt : starting_) {
      Task* task = FindTask(itt);
      if (task != nullptr && task->state == State::kWaiting && !Start(*task)) {
        starting_.clear();
        return false;
      }
    }
    starting_.clear();
  }
}

bool CommandPath::Answer(Task& task) {
  if (task.state != State::kDone) return true;  // released meanwhile
  if (task.aborted) {
    Release(task);
    return true;
  }
  order_.Finish(task.itt, ready_);
  if (abandoned_) {
    Release(task);
    return false;
  }
  if (console_.Shows(kCommands)) LogCommand(task);
  const ScsiResponse& response = task.scsi.response;
  if (const char* failure = ImageFailure(response); failure && console_.Shows(kEvents)) {
    console_.Limited(kEvents, Repeated::kImageError,
                     std::string("error: ") + failure + " (CDB " + CdbText(task.cdb) +
                         ", initiator " + ShortText(session_.initiator) + ")");
  }
  // Out of the window and the write memory first, so the status already shows both free.
  LeaveWindow(task);
  std::unique_ptr<WriteTask> write = task.has_write ? writes_.Take(task.itt) : nullptr;
  task.has_write = false;
  const bool sent = SendStatus(task);
  writes_.Recycle(std::move(write));
  Release(task);
  return sent;
}

bool CommandPath::SendStatus(const Task& task) {
  const ScsiRequest& q = task.scsi.request;
  const WriteStart command{task.itt,          task.lun_field, task.lun,      {},
                           q.expected_length, q.read,         task.immediate};
  return SendStatus(command, task.scsi.response, task.scsi.data_in, task.r2t_count);
}

void CommandPath::LogCommand(const Task& task) const {
  const ScsiRequest& q = task.scsi.request;
  const ScsiResponse& response = task.scsi.response;
  std::string line = "scsi itt=" + HexText(task.itt, 8) + " lun=" + std::to_string(task.lun) +
                     " cdb=" + CdbText(task.cdb) + " length=" + std::to_string(q.expected_length) +
                     " status=" + HexText(static_cast<std::uint8_t>(response.status));
  if (response.sense_length >= 14) {
    char sense[32];
    const std::uint16_t code = scsi::SenseCodeOf(response);
    std::snprintf(sense, sizeof sense, " sense=%x/%02x/%02x", scsi::SenseKeyOf(response), code >> 8,
                  code & 0xFF);
    line += sense;
  }
  console_.Line(kCommands, line);
}

// ---------------------------------------------------------------------------------------------
// Task management and the end

bool CommandPath::HasTask(std::uint32_t itt) {
  return writes_.Find(itt) != nullptr || FindTask(itt) != nullptr;
}

bool CommandPath::Abort(Task& task) {
  order_.Remove(task.itt, ready_);
  if (task.state == State::kWaiting) {
    Release(task);
    return false;
  }
  // With the device, or back and in done_: Answer lets it go without a word.
  task.aborted = true;
  return task.state == State::kRunning;
}

bool CommandPath::AbortTask(std::uint32_t itt) {
  if (writes_.Find(itt) != nullptr) {
    writes_.Finish(itt);
    return true;
  }
  Task* task = FindTask(itt);
  if (task == nullptr || !Abort(*task)) return true;
  return WaitForAborted();
}

bool CommandPath::AbortLun(std::uint64_t lun) {
  writes_.DropLun(lun);
  bool wait = false;
  for (const auto& task : pool_) {
    if (task->state != State::kFree && task->lun == lun) wait |= Abort(*task);
  }
  return !wait || WaitForAborted();
}

bool CommandPath::AbortAll() {
  writes_.DropAll();
  bool wait = false;
  for (const auto& task : pool_) {
    if (task->state != State::kFree) wait |= Abort(*task);
  }
  return !wait || WaitForAborted();
}

bool CommandPath::Resume() {
  return Drain(true) && SendWaitingR2ts();
}

bool CommandPath::WaitForAborted() {
  for (;;) {
    if (!Drain(false)) return false;
    bool waiting = false;
    for (const auto& task : pool_) {
      waiting |= task->aborted && task->state == State::kRunning;
    }
    if (!waiting) return true;
    if (!link_.Flush()) return false;
    WaitForNews();
  }
}

void CommandPath::WaitForNews() {
  pollfd p{wake_fd_, POLLIN, 0};
  // A second at a time: the news may have been taken in before the wait began.
  if (poll(&p, 1, remote_news_.load(std::memory_order_acquire) ? 0 : 1000) > 0) Woken();
}

void CommandPath::Close() {
  abandoned_ = true;
  while (running_ > 0) {
    WaitForNews();
    Collect();
  }
  for (const auto& task : pool_) Release(*task);
  done_.clear();
  ready_.clear();
  writes_.DropAll();
  writes_.ReleaseSpare();
  if (memory_ != nullptr) memory_->Close();
}

}  // namespace vandelor::iscsi
