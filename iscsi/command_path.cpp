// Commands as they arrive: the SCSI Command PDU, a write's data gathered through R2Ts and
// Data-Out, and the answers sent for commands that never reach the device.
#include "iscsi/command_path.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <system_error>

#include "iscsi/pdu/codec.h"
#include "iscsi/scsi/scsi_codes.h"
#include "iscsi/scsi/sense.h"
#include "iscsi/session/response_writer.h"

namespace vandelor::iscsi {
namespace {

// The ATTR field of a SCSI Command PDU's flags.
constexpr std::uint8_t kAttributeMask = 0x07;

}  // namespace

CommandPath::CommandPath(CommandLink& link, const CommandWindow& window, Console& console,
                         SessionMemory* memory)
    : link_(link), window_(window), console_(console), writes_(memory), memory_(memory) {
  // Grown once, so that handing tasks from list to list never allocates.
  for (auto* list : {&done_, &done_batch_, &remote_done_}) list->reserve(kMaxTasks);
  ready_.reserve(kMaxTasks);
  starting_.reserve(kMaxTasks);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

CommandPath::~CommandPath() {
  Close();
  close(wake_fd_);
}

void CommandPath::Begin(PathSession session) {
  session_ = std::move(session);
  owner_ = std::this_thread::get_id();
}

bool CommandPath::OnCommand(const Bhs& bhs, std::span<const std::uint8_t> ahs,
                            Clock::time_point arrived) {
  const SessionParams& params = *session_.params;
  const std::uint32_t length = bhs.data_segment_length();
  const bool write = bhs.has_flag(flag::kWrite);
  WriteStart command{bhs.itt(),
                     bhs.lun(),
                     DecodeLun(bhs.lun()).value_or(~std::uint64_t{0}),
                     {},
                     bhs.expected_data_transfer_length(),
                     bhs.has_flag(flag::kRead),
                     bhs.immediate(),
                     bhs.final(),
                     static_cast<std::uint8_t>(bhs.flags() & kAttributeMask)};
  if (!AssembleCdb(bhs, ahs, cdb_)) return link_.Reject(reject::kProtocolError, {});
  command.cdb = cdb_;
  if (length > 0 && (!write || !params.immediate_data || length > command.expected_length ||
                     length > params.first_burst_length)) {
    console_.Limited(kErrorsOnly, Repeated::kPeerError,
                     "error: " + session_.initiator + " sent immediate data it may not send");
    link_.Reject(reject::kProtocolError, {});
    return false;
  }
  if (writes_.Find(command.itt) != nullptr || FindTask(command.itt) != nullptr) {
    return link_.Reject(reject::kProtocolError, "a task tag already in use");
  }
  if (command.immediate && writes_.immediate() + immediate_tasks_ >= kMaxImmediateTasks) {
    // Its data, if any follows, finds no task and is dropped.
    return link_.Reject(reject::kImmediateCommandReject, {});
  }
  if (!write || command.expected_length == 0) return Submit(command, nullptr, arrived);
  return StartWrite(command, length, arrived);
}

bool CommandPath::StartWrite(const WriteStart& command, std::uint32_t immediate_length,
                             Clock::time_point arrived) {
  if (command.expected_length > kMaxTransferBytes) {
    console_.Limited(kErrorsOnly, Repeated::kPeerError,
                     "error: refused a write of " + std::to_string(command.expected_length) +
                         " bytes in one command (at most " + std::to_string(kMaxTransferBytes) +
                         ")");
    // Any unsolicited data that follows finds no task and is dropped.
    return SendStatus(
        command,
        scsi::CheckCondition(scsi::sense_key::kIllegalRequest, scsi::asc::kInvalidFieldInCdb), {},
        0);
  }
  WriteTask* task = writes_.Start(command, immediate_length, *session_.params, window_.open());
  // An immediate command has no slot that held room for its data: without room it is turned
  // away as too many immediate commands, and its data dropped.
  if (task == nullptr) return link_.Reject(reject::kImmediateCommandReject, {});
  task->arrived = arrived;
  if (!link_.ReadData(task->buffer.get())) return false;
  return ContinueWrite(*task);
}

bool CommandPath::OnDataOut(const Bhs& bhs) {
  WriteTask* task = writes_.Find(bhs.itt());
  // Data for a task that was aborted or refused, or whose data is all in, is dropped.
  if (task == nullptr) return true;
  const DataOut pdu = DataOut::From(bhs);
  if (const char* why = CheckDataOut(*task, pdu)) return FailWrite(*task, why);
  if (!link_.ReadData(task->buffer.get() + pdu.offset)) return false;
  AcceptDataOut(*task, pdu);
  return ContinueWrite(*task);
}

// A Data-Out out of sequence ends its command with a check condition; the session goes on,
// and what else arrives for that command finds no task and is dropped.
bool CommandPath::FailWrite(WriteTask& task, const char* why) {
  console_.Limited(kErrorsOnly, Repeated::kPeerError,
                   "error: " + session_.initiator + " sent Data-Out with " + why + " (ITT " +
                       HexText(task.itt, 8) + "); the command fails");
  const WriteStart command{task.itt, task.lun_field, task.lun, {}, task.expected_length,
                           false,    false,          true};
  const std::uint32_t r2t_count = task.r2t_sn;
  writes_.Finish(task.itt);
  return SendStatus(
             command,
             scsi::CheckCondition(scsi::sense_key::kAbortedCommand, scsi::asc::kDataPhaseError), {},
             r2t_count) &&
         SendWaitingR2ts();
}

bool CommandPath::ContinueWrite(WriteTask& task) {
  if (!task.complete()) return SendR2ts(task);
  // It keeps its buffer, counted against the memory, until the device is done with it.
  task.running = true;
  const WriteStart command{task.itt,  task.lun_field, task.lun, task.cdb,      task.expected_length,
                           task.read, task.immediate, true,     task.attribute};
  return Submit(command, &task, task.arrived) && SendWaitingR2ts();
}

bool CommandPath::SendWaitingR2ts() {
  for (const auto& task : writes_.all()) {
    if (task->waiting_for_memory && !task->running && !SendR2ts(*task)) return false;
  }
  return true;
}

bool CommandPath::SendR2ts(WriteTask& task) {
  while (const auto r2t = writes_.PlanR2t(task, *session_.params, window_.open())) {
    Bhs r;
    r.Reset(op::kR2t, flag::kFinal);
    r.set_lun(task.lun_field);
    r.set_itt(task.itt);
    r.set_ttt(r2t->ttt);
    link_.Stamp(r, false);
    r.set_r2t_sn(task.r2t_sn++);
    r.set_buffer_offset(r2t->offset);
    r.set_desired_data_transfer_length(r2t->length);
    if (!link_.SendPdu(r, {}, false)) return false;
  }
  return true;
}

void CommandPath::OpenWindow(CommandWindow& window) {
  iscsi::OpenWindow(window, writes_, in_window());
}

bool CommandPath::HoldsIdleBuffers() const {
  if (writes_.holds_spare()) return true;
  for (const auto& task : pool_) {
    if (task->state == State::kFree && task->scsi.data_in.capacity() > 0) return true;
  }
  return false;
}

void CommandPath::ReleaseIdleBuffers() {
  writes_.ReleaseSpare();
  for (const auto& task : pool_) {
    if (task->state == State::kFree) std::vector<std::uint8_t>().swap(task->scsi.data_in);
  }
}

bool CommandPath::SendStatus(const WriteStart& command, const ScsiResponse& response,
                             std::span<const std::uint8_t> data_in, std::uint32_t r2t_count) {
  const SessionParams& params = *session_.params;
  const CommandOutcome outcome{
      command.itt, command.expected_length, command.read, &response, data_in, r2t_count};
  ResponseWriter writer(outcome, params.initiator_max_recv_data_segment_length,
                        params.max_burst_length);
  ResponsePdu pdu;
  while (writer.Next(pdu)) {
    if (pdu.has_status) {
      link_.Stamp(pdu.bhs, true);
    } else {
      link_.StampWindow(pdu.bhs);
    }
    if (!link_.SendPdu(pdu.bhs, pdu.data, pdu.more)) return false;
  }
  return true;
}

}  // namespace vandelor::iscsi
