// The SCSI commands of a connection: carrying them out, gathering a write's data through
// R2Ts and Data-Out, and sending the answer.
#include <cstdio>

#include "iscsi/connection.h"
#include "iscsi/pdu/codec.h"
#include "iscsi/scsi/scsi_codes.h"
#include "iscsi/scsi/sense.h"
#include "iscsi/session/response_writer.h"

namespace vandelor::iscsi {
namespace {

// Immediate writes bypass the window; they get a few slots of their own.
constexpr std::size_t kMaxImmediateTasks = 8;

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

}  // namespace

bool Connection::OnScsiCommand() {
  const Bhs& bhs = request_;
  const std::uint32_t length = bhs.data_segment_length();
  const bool write = bhs.has_flag(flag::kWrite);
  WriteStart command{bhs.itt(),
                     bhs.lun(),
                     DecodeLun(bhs.lun()).value_or(~std::uint64_t{0}),
                     {},
                     bhs.expected_data_transfer_length(),
                     bhs.has_flag(flag::kRead),
                     bhs.immediate(),
                     bhs.final()};
  if (!AcceptCmdSn()) return true;
  if (!AssembleCdb(bhs, stream_.ahs(), cdb_)) return SendReject(reject::kProtocolError);
  command.cdb = cdb_;
  if (length > 0 && (!write || !params_.immediate_data || length > command.expected_length ||
                     length > params_.first_burst_length)) {
    ctx_.console.Limited(
        kErrorsOnly, Repeated::kPeerError,
        "error: " + login_.initiator_name() + " sent immediate data it may not send");
    SendReject(reject::kProtocolError);
    return false;
  }
  if (tasks_.Find(command.itt) != nullptr) return SendReject(reject::kProtocolError);
  if (!write || command.expected_length == 0) return Execute(command, write, {}, 0);
  return StartWrite(command);
}

bool Connection::StartWrite(const WriteStart& command) {
  if (command.expected_length > kMaxTransferBytes) {
    ctx_.console.Limited(kErrorsOnly, Repeated::kPeerError,
                         "error: refused a write of " + std::to_string(command.expected_length) +
                             " bytes in one command (at most " + std::to_string(kMaxTransferBytes) +
                             ")");
    // Any unsolicited data that follows finds no task and is dropped.
    return SendStatus(
        command,
        scsi::CheckCondition(scsi::sense_key::kIllegalRequest, scsi::asc::kInvalidFieldInCdb), 0);
  }
  if (command.immediate && tasks_.immediate() >= kMaxImmediateTasks) {
    // Its data, if any follows, finds no task and is dropped.
    return SendReject(reject::kImmediateCommandReject);
  }
  WriteTask* task = tasks_.Start(command, request_.data_segment_length(), params_, window_.open());
  // An immediate command has no slot that held room for its data: without room it is turned
  // away as too many immediate commands, and its data dropped.
  if (task == nullptr) return SendReject(reject::kImmediateCommandReject);
  if (!ReadData(task->buffer.get())) return false;
  return ContinueWrite(*task);
}

bool Connection::OnDataOut() {
  WriteTask* task = tasks_.Find(request_.itt());
  // Data for a task that was aborted or refused is dropped.
  if (task == nullptr) return true;
  const DataOut pdu = DataOut::From(request_);
  if (const char* why = CheckDataOut(*task, pdu)) return FailWrite(*task, why);
  if (!ReadData(task->buffer.get() + pdu.offset)) return false;
  AcceptDataOut(*task, pdu);
  return ContinueWrite(*task);
}

// A Data-Out out of sequence ends its command with a check condition; the session goes on,
// and what else arrives for that command finds no task and is dropped.
bool Connection::FailWrite(WriteTask& task, const char* why) {
  ctx_.console.Limited(kErrorsOnly, Repeated::kPeerError,
                       "error: " + login_.initiator_name() + " sent Data-Out with " + why +
                           " (ITT " + HexText(task.itt, 8) + "); the command fails");
  const WriteStart command{task.itt, task.lun_field, task.lun, {}, task.expected_length,
                           false,    false,          true};
  const std::uint32_t r2t_count = task.r2t_sn;
  tasks_.Finish(task.itt);
  data_in_.clear();
  return SendStatus(
             command,
             scsi::CheckCondition(scsi::sense_key::kAbortedCommand, scsi::asc::kDataPhaseError),
             r2t_count) &&
         SendWaitingR2ts();
}

bool Connection::ContinueWrite(WriteTask& task) {
  if (!task.complete()) return SendR2ts(task);
  // Out of the set first, so the status already shows its slot free.
  auto done = tasks_.Take(task.itt);
  const WriteStart command{done->itt,  done->lun_field, done->lun, done->cdb, done->expected_length,
                           done->read, done->immediate, true};
  const bool ok = Execute(command, true, done->data(), done->r2t_sn);
  tasks_.Recycle(std::move(done));
  return ok && SendWaitingR2ts();
}

bool Connection::SendWaitingR2ts() {
  for (const auto& task : tasks_.all()) {
    if (task->waiting_for_memory && !SendR2ts(*task)) return false;
  }
  return true;
}

bool Connection::SendR2ts(WriteTask& task) {
  while (const auto r2t = tasks_.PlanR2t(task, params_, window_.open())) {
    Bhs r;
    r.Reset(op::kR2t, flag::kFinal);
    r.set_lun(task.lun_field);
    r.set_itt(task.itt);
    r.set_ttt(r2t->ttt);
    Stamp(r, false);
    r.set_r2t_sn(task.r2t_sn++);
    r.set_buffer_offset(r2t->offset);
    r.set_desired_data_transfer_length(r2t->length);
    if (!Send(r)) return false;
  }
  return true;
}

bool Connection::Execute(const WriteStart& command, bool write,
                         std::span<const std::uint8_t> data_out, std::uint32_t r2t_count) {
  ScsiRequest request;
  request.nexus = nexus_;
  request.lun = command.lun;
  request.cdb = command.cdb;
  request.expected_length = command.expected_length;
  request.read = command.read;
  request.write = write;
  request.data_out = data_out;
  request.abandoned = &dropped_;
  // Answers gathered from earlier commands go out before one that may take long, or they
  // would wait for it; reads and plain writes keep gathering and cost no system call here.
  if (!scsi::ReturnsAtOnce(command.cdb) && !stream_.Flush()) return false;
  const ScsiResponse response = luns_->ExecuteAndWait(request, data_in_);
  if (dropped_) return false;
  if (ctx_.console.Shows(kCommands)) LogCommand(command, response);
  if (const char* failure = ImageFailure(response); failure && ctx_.console.Shows(kEvents)) {
    ctx_.console.Limited(kEvents, Repeated::kImageError,
                         std::string("error: ") + failure + " (CDB " + CdbText(command.cdb) +
                             ", initiator " + ShortText(login_.initiator_name()) + ")");
  }
  return SendStatus(command, response, r2t_count);
}

void Connection::LogCommand(const WriteStart& command, const ScsiResponse& response) {
  std::string line = "scsi itt=" + HexText(command.itt, 8) + " lun=" + std::to_string(command.lun) +
                     " cdb=" + CdbText(command.cdb) +
                     " length=" + std::to_string(command.expected_length) +
                     " status=" + HexText(static_cast<std::uint8_t>(response.status));
  if (response.sense_length >= 14) {
    char sense[32];
    const std::uint16_t code = scsi::SenseCodeOf(response);
    std::snprintf(sense, sizeof sense, " sense=%x/%02x/%02x", scsi::SenseKeyOf(response), code >> 8,
                  code & 0xFF);
    line += sense;
  }
  ctx_.console.Line(kCommands, line);
}

bool Connection::SendStatus(const WriteStart& command, const ScsiResponse& response,
                            std::uint32_t r2t_count) {
  const CommandOutcome outcome{
      command.itt, command.expected_length, command.read, &response, data_in_, r2t_count};
  ResponseWriter writer(outcome, params_.initiator_max_recv_data_segment_length,
                        params_.max_burst_length);
  ResponsePdu pdu;
  while (writer.Next(pdu)) {
    if (pdu.has_status) {
      Stamp(pdu.bhs, true);
    } else {
      StampWindow(pdu.bhs);
    }
    if (!Send(pdu.bhs, pdu.data, pdu.more)) return false;
  }
  return true;
}

}  // namespace vandelor::iscsi
