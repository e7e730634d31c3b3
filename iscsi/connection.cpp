#include "iscsi/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>

#include "iscsi/scsi/disk.h"

namespace vandelor::iscsi {
namespace {

// Commands the initiator may have outstanding beyond ExpCmdSN. A write waiting for its data
// holds a slot until it ends, so this also bounds the writes buffered at once.
constexpr std::uint32_t kCommandWindow = 32;
// Immediate writes bypass the window; they get a few slots of their own.
constexpr std::size_t kMaxImmediateTasks = 8;
// Sends that cannot progress for this long mean the initiator is gone.
constexpr int kSendTimeoutSeconds = 60;
// Login texts larger than this are not ours to buffer.
constexpr std::uint32_t kMaxLoginText = 65536;
// Finished writes kept with their buffers for the next ones, up to this many bytes in all.
constexpr std::size_t kMaxSpareTasks = 4;
constexpr std::size_t kMaxSpareBytes = 8u << 20;

bool SnLess(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) < 0;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool SameName(std::string_view a, std::string_view b) {
  return Lower(a) == Lower(b);
}

std::string Hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

std::string Hex2(std::uint8_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", v);
  return buf;
}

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

// Fixed-format sense data: ILLEGAL REQUEST with the given additional sense code.
ScsiResponse IllegalRequest(std::uint8_t asc, std::uint8_t ascq) {
  ScsiResponse r;
  r.status = ScsiStatus::kCheckCondition;
  r.sense[0] = 0x70;
  r.sense[2] = 0x05;
  r.sense[7] = 10;
  r.sense[12] = asc;
  r.sense[13] = ascq;
  r.sense_length = 18;
  return r;
}

}  // namespace

std::string IsidText(const Isid& isid) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x%02x%02x", isid[0], isid[1], isid[2], isid[3],
                isid[4], isid[5]);
  return buf;
}

// ---------------------------------------------------------------------------------------------
// Connection: plumbing

Connection::Connection(int fd, std::string peer, TargetContext& context)
    : fd_(fd), peer_(std::move(peer)), ctx_(context), stream_(fd) {
  ctx_.sessions.Add(this);
}

Connection::~Connection() {
  // The device hears the nexus leave before a session that replaces it may log in.
  if (nexus_open_) {
    try {
      ctx_.lun.NexusLoggedOut(nexus_);
    } catch (const std::exception& e) {
      ctx_.console.Error(std::string("error: ending a session: ") + e.what());
    }
  }
  ctx_.sessions.Remove(this);
  if (fd_ >= 0) close(fd_);
}

void Connection::StopReading() {
  stopping_ = true;
  shutdown(fd_, SHUT_RD);
}

void Connection::Drop() {
  stopping_ = true;
  shutdown(fd_, SHUT_RDWR);
}

bool Connection::ReadHeader(Bhs& bhs) {
  const auto result = stream_.ReadHeader(bhs);
  if (result == PduStream::Result::kDigestError) {
    ctx_.console.Error("error: header digest mismatch from " + peer_ + ", connection closed");
  }
  if (result != PduStream::Result::kOk) return false;
  if (ctx_.console.Shows(kPdus)) ctx_.console.Line(kPdus, "pdu in  " + DescribeBhs(bhs));
  return true;
}

bool Connection::ReadData(const Bhs& bhs, std::uint8_t* dest) {
  const auto result = dest != nullptr ? stream_.ReadData(dest) : stream_.ReadData();
  if (result == PduStream::Result::kDigestError) {
    ctx_.console.Error("error: data digest mismatch from " + peer_ + ", connection closed");
    // The initiator learns why before the connection ends; there is no recovery below
    // error recovery level 1.
    SendReject(bhs, reject::kDataDigestError);
  }
  return result == PduStream::Result::kOk;
}

bool Connection::ReadDataToScratch(const Bhs& bhs) {
  return ReadData(bhs, nullptr);
}

bool Connection::DropData() {
  return !stream_.data_pending() || ReadDataToScratch(request_);
}

void Connection::StampCounters(Bhs& bhs, bool advance_stat_sn) {
  bhs.set_stat_sn(advance_stat_sn ? stat_sn_++ : stat_sn_);
  bhs.set_exp_cmd_sn(exp_cmd_sn_);
  bhs.set_max_cmd_sn(MaxCmdSn());
}

std::uint32_t Connection::QueuedTasks() const {
  return static_cast<std::uint32_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const auto& t) { return !t->immediate; }));
}

std::uint32_t Connection::MaxCmdSn() const {
  // Each queued write closes one slot of the window until it ends. The value never goes down:
  // a command that takes a slot also moves ExpCmdSN on.
  return exp_cmd_sn_ + kCommandWindow - QueuedTasks() - 1;
}

bool Connection::Send(Bhs& bhs, const std::uint8_t* data, std::uint32_t length, bool more) {
  // A reply goes out once the PDU it answers is read whole, so a data digest error in that
  // PDU is answered first, and the stream stays in step whatever the handler read.
  if (stream_.data_pending() && !ReadDataToScratch(request_)) return false;
  bhs.set_data_segment_length(length);
  if (ctx_.console.Shows(kPdus)) ctx_.console.Line(kPdus, "pdu out " + DescribeBhs(bhs));
  return stream_.Send(bhs, data, length, more);
}

// ---------------------------------------------------------------------------------------------
// Connection: the whole life

void Connection::Run() {
  stream_.PrepareSocket(kSendTimeoutSeconds);
  // The whole login has one deadline, so a peer trickling bytes cannot hold a connection.
  stream_.SetReadDeadline(ctx_.timeouts.login);
  if (Login()) {
    stream_.ClearReadDeadline();
    Serve();
  } else if (stream_.timed_out()) {
    ctx_.console.Line(kEvents, "login from " + peer_ + " not finished in time; connection closed");
  }
  tasks_.clear();
}

// ---------------------------------------------------------------------------------------------
// Login

bool Connection::SendLoginFailure(const Bhs& request, std::uint8_t status_class,
                                  std::uint8_t detail, const std::string& why) {
  // Shown at every debug level: a refused login is the first thing to look for when an
  // initiator cannot connect.
  ctx_.console.Error("refused login from " + peer_ +
                     (initiator_name_.empty() ? "" : " (" + initiator_name_ + ")") + ": " + why);
  Bhs r;
  r.Reset(op::kLoginResponse, 0);
  r.set_isid(request.isid());
  r.set_itt(request.itt());
  StampCounters(r, true);
  r.set_login_status(status_class, detail);
  Send(r, nullptr, 0);
  return false;
}

bool Connection::Login() {
  bool first = true;
  int stage = 0;  // the stage the login is in; moves forward only
  bool declared_limits = false;
  bool sent_tpgt = false;
  std::string target_asked;
  std::string pending;  // text of a request continued over several PDUs
  const Bhs& bhs = request_;
  for (;;) {
    if (stopping_ || !ReadHeader(request_)) return false;
    if (bhs.opcode() != op::kLogin) {
      ctx_.console.Error("error: " + peer_ + " sent opcode " + Hex2(bhs.opcode()) +
                         " before logging in; connection closed");
      return false;
    }
    const std::uint32_t length = bhs.data_segment_length();
    if (length > kMaxLoginText || pending.size() + length > kMaxLoginText) {
      stream_.ForgetData();  // not read: the connection ends
      return SendLoginFailure(bhs, 2, 0x00,
                              "login text longer than " + std::to_string(kMaxLoginText) + " bytes");
    }
    if (!ReadDataToScratch(bhs)) return false;

    const bool transit = bhs.transit();
    const bool more = bhs.continue_text();
    const int csg = static_cast<int>(bhs.csg());
    const int nsg = static_cast<int>(bhs.nsg());

    if (first) {
      first = false;
      if (bhs.version_min() > 0) {
        return SendLoginFailure(bhs, 2, 0x05,
                                "no iSCSI version in common (it needs at least " +
                                    std::to_string(bhs.version_min()) + ")");
      }
      isid_ = bhs.isid();
      cid_ = bhs.cid();
      exp_cmd_sn_ = bhs.cmd_sn();
      stat_sn_ = bhs.exp_stat_sn();
      tsih_ = bhs.tsih();
    } else if (isid_ != bhs.isid()) {
      return SendLoginFailure(bhs, 2, 0x00, "the ISID changed during the login");
    }

    if (csg == 2 || csg < stage || (transit && (nsg == 2 || nsg <= csg))) {
      return SendLoginFailure(bhs, 2, 0x00,
                              "a login stage out of order (flags " + Hex2(bhs.flags()) + ")");
    }
    stage = csg;

    pending.append(reinterpret_cast<const char*>(stream_.data().data()), stream_.data().size());
    Bhs r;
    r.Reset(op::kLoginResponse, static_cast<std::uint8_t>(csg << 2));
    r.set_isid(isid_);
    r.set_itt(bhs.itt());
    if (more) {
      // The initiator continues the text in its next PDU: acknowledge and wait.
      StampCounters(r, true);
      if (!Send(r, nullptr, 0)) return false;
      continue;
    }

    const auto keys =
        ParseTextData({reinterpret_cast<const std::uint8_t*>(pending.data()), pending.size()});
    pending.clear();
    if (!keys) return SendLoginFailure(bhs, 2, 0x00, "malformed login text");

    std::string reply;
    bool saw_session_type = false;
    for (const auto& kv : *keys) {
      if (kv.key == "InitiatorName") {
        if (initiator_name_.empty()) initiator_name_ = kv.value;
      } else if (kv.key == "InitiatorAlias") {
        // declarative, nothing to answer
      } else if (kv.key == "SessionType") {
        saw_session_type = true;
        if (kv.value == "Discovery") {
          discovery_ = true;
        } else if (kv.value == "Normal") {
          discovery_ = false;
        } else {
          return SendLoginFailure(bhs, 2, 0x00, "unknown SessionType " + kv.value);
        }
      } else if (kv.key == "TargetName") {
        target_asked = kv.value;
      } else if (kv.key == "AuthMethod") {
        bool none = false;
        std::string_view rest = kv.value;
        for (;;) {
          const auto comma = rest.find(',');
          if (rest.substr(0, comma) == "None") none = true;
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
        if (csg != 0 || !none) {
          // Only logins without authentication are served.
          return SendLoginFailure(
              bhs, 2, 0x01, "it asks for authentication " + kv.value + ", only None is supported");
        }
        AppendKey(reply, "AuthMethod", "None");
      } else if (kv.key == "TargetAlias" || kv.key == "TargetAddress" ||
                 kv.key == "TargetPortalGroupTag" || kv.key == "SendTargets") {
        AppendKey(reply, kv.key, "Irrelevant");
      } else if (!NegotiateKey(kv, NegotiationPhase::kLogin, ctx_.limits, params_, reply)) {
        AppendKey(reply, kv.key, "NotUnderstood");
      }
    }
    (void)saw_session_type;

    if (initiator_name_.empty()) {
      return SendLoginFailure(bhs, 2, 0x07, "no InitiatorName given");
    }
    if (!discovery_ && !allowed_) {
      if (target_asked.empty()) {
        return SendLoginFailure(bhs, 2, 0x07, "no TargetName given");
      }
      if (!SameName(target_asked, ctx_.settings.target_name)) {
        return SendLoginFailure(bhs, 2, 0x03, "target " + target_asked + " not found");
      }
      if (!SameName(initiator_name_, ctx_.settings.initiator_name)) {
        return SendLoginFailure(bhs, 2, 0x02,
                                "initiator " + initiator_name_ + " is not allowed (only " +
                                    ctx_.settings.initiator_name + ")");
      }
    }
    allowed_ = SameName(initiator_name_, ctx_.settings.initiator_name);
    // A non-zero TSIH asks to continue a session over a new connection. With one connection
    // per session that replaces the old connection, so the session must be this initiator
    // port's own.
    const std::string port = Lower(initiator_name_) + "," + IsidText(isid_);
    if (tsih_ != 0 && (discovery_ || !ctx_.sessions.HasSession(port, tsih_))) {
      return SendLoginFailure(bhs, 2, 0x0A, "session " + std::to_string(tsih_) + " does not exist");
    }

    if (!discovery_ && !sent_tpgt) {
      AppendKey(reply, "TargetPortalGroupTag", std::to_string(ctx_.settings.portal_group));
      sent_tpgt = true;
    }
    if (csg == 1 && !declared_limits) {
      AppendKey(reply, "MaxRecvDataSegmentLength",
                std::to_string(ctx_.limits.max_recv_data_segment_length));
      declared_limits = true;
    }

    const bool complete = transit && nsg == 3;
    if (transit) r.set_login_stages(true, bhs.csg(), bhs.nsg());
    if (complete) {
      FinishNegotiation(params_);
      if (!discovery_) {
        tsih_ = ctx_.sessions.Claim(this, port, tsih_);
        nexus_ = std::hash<std::string>{}(port);
        ctx_.lun.NexusLoggedIn(nexus_);
        nexus_open_ = true;
      } else {
        tsih_ = ctx_.sessions.Claim(this, "discovery," + std::to_string(fd_) + "," + peer_, 0);
      }
    }
    r.set_tsih(tsih_);
    StampCounters(r, true);
    // Digests start after the last login response has gone out.
    if (!Send(r, reinterpret_cast<const std::uint8_t*>(reply.data()),
              static_cast<std::uint32_t>(reply.size()))) {
      return false;
    }
    if (complete) {
      // Digests cover every PDU after the last login response.
      stream_.SetDigests(params_.header_digest, params_.data_digest);
      if (discovery_) {
        ctx_.console.Line(kEvents, "discovery login from " + peer_ + " (" + initiator_name_ + ")" +
                                       (allowed_ ? "" : ": not allowed, shown nothing"));
      } else {
        ctx_.console.Line(kEvents, "login: initiator " + initiator_name_ + " from " + peer_ +
                                       ", session " + std::to_string(tsih_) + " (ISID " +
                                       IsidText(isid_) + ")" +
                                       (params_.header_digest ? ", header digest" : "") +
                                       (params_.data_digest ? ", data digest" : ""));
      }
      return true;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Full feature phase

bool Connection::Serve() {
  const Bhs& bhs = request_;
  for (;;) {
    // A discovery session has nothing to wait for: one that goes quiet is ended. A normal
    // session may idle as long as it likes.
    if (discovery_) stream_.SetReadDeadline(ctx_.timeouts.discovery_idle);
    if (!ReadHeader(request_)) {
      if (stopping_) return false;
      if (stream_.timed_out()) {
        ctx_.console.Line(kEvents,
                          "discovery session of " + initiator_name_ + " idle too long; closed");
        return false;
      }
      ctx_.console.Line(kEvents, std::string(discovery_ ? "discovery session" : "session ") +
                                     (discovery_ ? "" : std::to_string(tsih_)) + " of " +
                                     initiator_name_ + " closed by the initiator");
      return false;
    }
    if (bhs.data_segment_length() > ctx_.limits.max_recv_data_segment_length) {
      ctx_.console.Error("error: " + peer_ + " sent a data segment of " +
                         std::to_string(bhs.data_segment_length()) + " bytes, more than the " +
                         std::to_string(ctx_.limits.max_recv_data_segment_length) +
                         " declared; connection closed");
      SendReject(bhs, reject::kProtocolError);
      return false;
    }
    bool ok = true;
    const std::uint8_t opcode = bhs.opcode();
    if (discovery_ && opcode != op::kText && opcode != op::kLogout && opcode != op::kNopOut) {
      ok = SendReject(bhs, reject::kProtocolError);
    } else {
      switch (opcode) {
        case op::kScsiCommand:
          ok = OnScsiCommand(bhs);
          break;
        case op::kDataOut:
          ok = OnDataOut(bhs);
          break;
        case op::kNopOut:
          ok = OnNopOut(bhs);
          break;
        case op::kText:
          ok = OnText(bhs);
          break;
        case op::kTaskManagement:
          ok = OnTaskManagement(bhs);
          break;
        case op::kLogout:
          ok = OnLogout(bhs);
          break;
        case op::kSnack:
          ok = SendReject(bhs, reject::kSnackReject);
          break;
        case op::kLogin:
          ok = SendReject(bhs, reject::kProtocolError);
          break;
        default:
          ok = SendReject(bhs, reject::kCommandNotSupported);
          break;
      }
    }
    // Whatever data segment no handler took is read and dropped here.
    if (!ok || !DropData()) return false;
  }
}

bool Connection::SendReject(const Bhs& bhs, std::uint8_t reason) {
  ctx_.console.Line(kEvents, "error: rejected a PDU from " + initiator_name_ + " (opcode " +
                                 Hex2(bhs.opcode()) + ", reason " + Hex2(reason) + ")");
  Bhs r;
  r.Reset(op::kReject, 0x80);
  r.set_reject_reason(reason);
  r.set_itt(kReservedTag);
  StampCounters(r, true);
  return Send(r, bhs.bytes.data(), kBhsLength);
}

bool Connection::AcceptCmdSn(const Bhs& bhs) {
  const std::uint32_t cmd_sn = bhs.cmd_sn();
  if (bhs.immediate()) return true;
  if (cmd_sn != exp_cmd_sn_) {
    // Outside the window, or a duplicate: silently ignored as the protocol asks.
    ctx_.console.Line(kCommands, "ignored command with CmdSN " + std::to_string(cmd_sn) +
                                     ", expected " + std::to_string(exp_cmd_sn_));
    return false;
  }
  if (QueuedTasks() >= kCommandWindow) {
    // The window is closed (MaxCmdSN is ExpCmdSN - 1) until a queued write ends.
    ctx_.console.Line(kCommands, "ignored command with CmdSN " + std::to_string(cmd_sn) +
                                     " beyond MaxCmdSN " + std::to_string(MaxCmdSn()));
    return false;
  }
  ++exp_cmd_sn_;
  SkipAbortedCmdSns();
  return true;
}

void Connection::SkipAbortedCmdSns() {
  for (;;) {
    const auto it = std::find(aborted_cmd_sns_.begin(), aborted_cmd_sns_.end(), exp_cmd_sn_);
    if (it == aborted_cmd_sns_.end()) return;
    aborted_cmd_sns_.erase(it);
    ++exp_cmd_sn_;
  }
}

Connection::WriteTask* Connection::FindTask(std::uint32_t itt) {
  for (auto& t : tasks_) {
    if (t->itt == itt) return t.get();
  }
  return nullptr;
}

std::unique_ptr<Connection::WriteTask> Connection::TakeTask(std::uint32_t itt) {
  for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
    if ((*it)->itt == itt) {
      auto task = std::move(*it);
      tasks_.erase(it);
      return task;
    }
  }
  return nullptr;
}

void Connection::Recycle(std::unique_ptr<WriteTask> task) {
  if (!task) return;
  std::size_t spare_bytes = task->capacity;
  for (const auto& t : spare_tasks_) spare_bytes += t->capacity;
  if (spare_tasks_.size() < kMaxSpareTasks && spare_bytes <= kMaxSpareBytes) {
    spare_tasks_.push_back(std::move(task));
  }
}

void Connection::FinishTask(std::uint32_t itt) {
  Recycle(TakeTask(itt));
}

bool Connection::OnScsiCommand(const Bhs& bhs) {
  const std::uint32_t length = bhs.data_segment_length();
  const std::uint32_t itt = bhs.itt();
  const bool read = bhs.has_flag(flag::kRead);
  const bool write = bhs.has_flag(flag::kWrite);
  const std::uint32_t expected = bhs.expected_data_transfer_length();
  const auto lun = DecodeLun(bhs.lun()).value_or(~std::uint64_t{0});

  if (!AcceptCmdSn(bhs)) return true;
  if (!AssembleCdb(bhs, stream_.ahs(), cdb_)) {
    return SendReject(bhs, reject::kProtocolError);
  }
  if (length > 0 && (!write || !params_.immediate_data || length > expected ||
                     length > params_.first_burst_length)) {
    ctx_.console.Error("error: " + initiator_name_ + " sent immediate data it may not send");
    SendReject(bhs, reject::kProtocolError);
    return false;
  }
  if (FindTask(itt) != nullptr) {
    return SendReject(bhs, reject::kProtocolError);
  }

  if (!write || expected == 0) {
    return Execute(itt, bhs.lun(), lun, cdb_, expected, read, write, {}, 0);
  }
  if (expected > kMaxTransferBytes) {
    ctx_.console.Error("error: refused a write of " + std::to_string(expected) +
                       " bytes in one command (at most " + std::to_string(kMaxTransferBytes) + ")");
    // Any unsolicited data that follows finds no task and is dropped.
    auto response = IllegalRequest(0x24, 0x00);
    return SendStatus(itt, expected, read, response, 0);
  }
  if (bhs.immediate() && std::count_if(tasks_.begin(), tasks_.end(), [](const auto& t) {
                           return t->immediate;
                         }) >= static_cast<std::ptrdiff_t>(kMaxImmediateTasks)) {
    // Its data, if any follows, finds no task and is dropped.
    return SendReject(bhs, reject::kImmediateCommandReject);
  }

  std::unique_ptr<WriteTask> task;
  if (!spare_tasks_.empty()) {
    task = std::move(spare_tasks_.back());
    spare_tasks_.pop_back();
  } else {
    task = std::make_unique<WriteTask>();
  }
  WriteTask& t = *task;
  t.itt = itt;
  t.lun_field = bhs.lun();
  t.lun = lun;
  t.cdb = cdb_;
  t.expected_length = expected;
  t.read = read;
  t.immediate = bhs.immediate();
  if (t.capacity < expected) {
    t.buffer.reset(new std::uint8_t[expected]);
    t.capacity = expected;
  }
  t.received = 0;
  t.r2ts.clear();
  t.r2t_sn = 0;
  t.unsolicited_data_sn = 0;
  t.unsolicited_limit = std::min(expected, params_.first_burst_length);
  // A command without the F bit announces unsolicited Data-Out PDUs.
  t.unsolicited_open = !bhs.final() && !params_.initial_r2t;
  tasks_.push_back(std::move(task));

  if (!ReadData(bhs, t.buffer.get())) return false;
  t.received = length;
  t.next_r2t_offset = length;
  // Immediate data that fills the first burst leaves no room for unsolicited Data-Out, even
  // without the F bit.
  if (t.received >= t.unsolicited_limit) t.unsolicited_open = false;
  return ContinueWrite(t);
}

bool Connection::ContinueWrite(WriteTask& task) {
  if (task.received >= task.expected_length && task.r2ts.empty()) {
    // Out of the table first, so the status already shows its slot free.
    auto done = TakeTask(task.itt);
    const bool ok =
        Execute(done->itt, done->lun_field, done->lun, done->cdb, done->expected_length, done->read,
                true, {done->buffer.get(), done->expected_length}, done->r2t_sn);
    Recycle(std::move(done));
    return ok;
  }
  if (task.unsolicited_open) return true;
  if (task.next_r2t_offset < task.received) task.next_r2t_offset = task.received;
  return SendR2ts(task);
}

bool Connection::SendR2ts(WriteTask& task) {
  while (task.r2ts.size() < params_.max_outstanding_r2t &&
         task.next_r2t_offset < task.expected_length) {
    R2tState r2t;
    r2t.ttt = next_ttt_++;
    if (next_ttt_ == kReservedTag) next_ttt_ = 1;
    r2t.offset = task.next_r2t_offset;
    r2t.length = std::min(params_.max_burst_length, task.expected_length - r2t.offset);
    task.next_r2t_offset += r2t.length;
    task.r2ts.push_back(r2t);

    Bhs r;
    r.Reset(op::kR2t, 0x80);
    r.set_lun(task.lun_field);
    r.set_itt(task.itt);
    r.set_ttt(r2t.ttt);
    StampCounters(r, false);
    r.set_r2t_sn(task.r2t_sn++);
    r.set_buffer_offset(r2t.offset);
    r.set_desired_data_transfer_length(r2t.length);
    if (!Send(r, nullptr, 0)) return false;
  }
  return true;
}

bool Connection::OnDataOut(const Bhs& bhs) {
  const std::uint32_t length = bhs.data_segment_length();
  const std::uint32_t ttt = bhs.ttt();
  const std::uint32_t data_sn = bhs.data_sn();
  const std::uint32_t offset = bhs.buffer_offset();
  WriteTask* task = FindTask(bhs.itt());
  if (task == nullptr) {
    // Data for a task that was aborted or refused: dropped.
    return true;
  }
  // A Data-Out out of sequence ends its command with a check condition; the session goes
  // on, and what else arrives for that command finds no task and is dropped.
  auto fail = [&](const char* what) {
    ctx_.console.Error("error: " + initiator_name_ + " sent Data-Out with " + what + " (ITT " +
                       Hex(bhs.itt()) + "); the command fails");
    ScsiResponse response;
    response.status = ScsiStatus::kCheckCondition;
    response.sense[0] = 0x70;
    response.sense[2] = 0x0B;  // ABORTED COMMAND
    response.sense[7] = 10;
    response.sense[12] = 0x4B;  // DATA PHASE ERROR
    response.sense_length = 18;
    const std::uint32_t itt = task->itt;
    const std::uint32_t expected = task->expected_length;
    const std::uint32_t r2t_count = task->r2t_sn;
    FinishTask(itt);
    data_in_.clear();
    return SendStatus(itt, expected, false, response, r2t_count);
  };

  if (ttt == kReservedTag) {
    if (!task->unsolicited_open) return fail("unsolicited data that was not allowed");
    if (data_sn != task->unsolicited_data_sn) return fail("a wrong DataSN");
    if (offset != task->received) return fail("a wrong buffer offset");
    if (std::uint64_t{offset} + length > task->unsolicited_limit) {
      return fail("more unsolicited data than FirstBurstLength allows");
    }
    if (!ReadData(bhs, task->buffer.get() + offset)) return false;
    ++task->unsolicited_data_sn;
    task->received += length;
    if (bhs.final() || task->received >= task->unsolicited_limit) {
      task->unsolicited_open = false;
    }
    return ContinueWrite(*task);
  }

  auto it = std::find_if(task->r2ts.begin(), task->r2ts.end(),
                         [&](const R2tState& r) { return r.ttt == ttt; });
  if (it == task->r2ts.end()) return fail("an unknown Target Transfer Tag");
  if (data_sn != it->next_data_sn) return fail("a wrong DataSN");
  if (offset != it->offset + it->received) return fail("a wrong buffer offset");
  if (std::uint64_t{offset} + length > std::uint64_t{it->offset} + it->length) {
    return fail("more data than the R2T asked for");
  }
  // Checked before the data is read: a failed command leaves its data to be dropped.
  const bool ends_burst = offset + length == it->offset + it->length;
  if (bhs.final() && !ends_burst) return fail("the F bit before the end of the burst");
  if (!ReadData(bhs, task->buffer.get() + offset)) return false;
  ++it->next_data_sn;
  it->received += length;
  task->received += length;
  if (ends_burst) task->r2ts.erase(it);
  return ContinueWrite(*task);
}

bool Connection::Execute(std::uint32_t itt, std::uint64_t lun_field, std::uint64_t lun,
                         std::span<const std::uint8_t> cdb, std::uint32_t expected_length,
                         bool read, bool write, std::span<const std::uint8_t> data_out,
                         std::uint32_t r2t_count) {
  (void)lun_field;
  ScsiRequest request;
  request.nexus = nexus_;
  request.lun = lun;
  request.cdb = cdb;
  request.expected_length = expected_length;
  request.read = read;
  request.write = write;
  request.data_out = data_out;
  const ScsiResponse response = ctx_.lun.Execute(request, data_in_);
  if (ctx_.console.Shows(kCommands)) {
    std::string line = "scsi itt=" + Hex(itt) + " lun=" + std::to_string(lun) +
                       " cdb=" + CdbText(cdb) + " length=" + std::to_string(expected_length) +
                       " status=" + Hex2(static_cast<std::uint8_t>(response.status));
    if (response.sense_length >= 14) {
      char sense[32];
      std::snprintf(sense, sizeof sense, " sense=%x/%02x/%02x", response.sense[2] & 0x0F,
                    response.sense[12], response.sense[13]);
      line += sense;
    }
    ctx_.console.Line(kCommands, line);
  }
  return SendStatus(itt, expected_length, read, response, r2t_count);
}

bool Connection::SendStatus(std::uint32_t itt, std::uint32_t expected_length, bool read,
                            const ScsiResponse& response, std::uint32_t exp_data_sn) {
  std::uint32_t to_send = 0;
  if (read) {
    to_send = static_cast<std::uint32_t>(std::min<std::size_t>(data_in_.size(), expected_length));
  }
  const std::uint32_t wanted = std::max(response.wanted_length, to_send);
  std::uint8_t residual_flags = 0;
  std::uint32_t residual = 0;
  if (wanted > expected_length) {
    residual_flags = 0x04;  // overflow
    residual = wanted - expected_length;
  } else if (wanted < expected_length) {
    residual_flags = 0x02;  // underflow
    residual = expected_length - wanted;
  }
  const bool status_in_data =
      response.sense_length == 0 &&
      (response.status == ScsiStatus::kGood || response.status == ScsiStatus::kConditionMet);

  std::uint32_t data_sn = 0;
  if (to_send > 0) {
    const std::uint32_t segment = params_.initiator_max_recv_data_segment_length;
    const std::uint32_t burst = params_.max_burst_length;
    std::uint32_t offset = 0;
    std::uint32_t burst_used = 0;
    while (offset < to_send) {
      const std::uint32_t n = std::min({segment, to_send - offset, burst - burst_used});
      const bool last = offset + n == to_send;
      const bool end_of_burst = last || burst_used + n == burst;
      std::uint8_t flags = end_of_burst ? 0x80 : 0x00;
      Bhs d;
      d.Reset(op::kDataIn, 0);
      d.set_itt(itt);
      d.set_ttt(kReservedTag);
      if (last && status_in_data) {
        flags |= 0x01 | residual_flags;
        d.set_status(static_cast<std::uint8_t>(response.status));
        StampCounters(d, true);
        d.set_residual_count(residual);
      } else {
        d.set_exp_cmd_sn(exp_cmd_sn_);
        d.set_max_cmd_sn(MaxCmdSn());
      }
      d.set_flags(flags);
      d.set_data_sn(data_sn++);
      d.set_buffer_offset(offset);
      if (!Send(d, data_in_.data() + offset, n, !last)) return false;
      offset += n;
      burst_used = end_of_burst ? 0 : burst_used + n;
    }
    if (status_in_data) return true;
  }

  Bhs r;
  r.Reset(op::kScsiResponse, static_cast<std::uint8_t>(0x80 | residual_flags));
  r.set_status(static_cast<std::uint8_t>(response.status));
  r.set_itt(itt);
  StampCounters(r, true);
  r.set_exp_data_sn(to_send > 0 ? data_sn : exp_data_sn);
  r.set_residual_count(residual);
  std::uint8_t sense[2 + 32];
  std::uint32_t data_length = 0;
  if (response.sense_length > 0) {
    const std::uint8_t n = std::min<std::uint8_t>(response.sense_length, 32);
    PutBe16(sense, n);
    std::memcpy(sense + 2, response.sense.data(), n);
    data_length = 2u + n;
  }
  return Send(r, sense, data_length);
}

bool Connection::OnNopOut(const Bhs& bhs) {
  if (!ReadDataToScratch(bhs)) return false;
  if (!AcceptCmdSn(bhs)) return true;
  if (bhs.itt() == kReservedTag) return true;  // an answer to our ping, or no answer wanted
  Bhs r;
  r.Reset(op::kNopIn, 0x80);
  r.set_lun(bhs.lun());
  r.set_itt(bhs.itt());
  r.set_ttt(kReservedTag);
  StampCounters(r, true);
  const auto n = std::min<std::uint32_t>(static_cast<std::uint32_t>(stream_.data().size()),
                                         params_.initiator_max_recv_data_segment_length);
  return Send(r, stream_.data().data(), n);
}

std::string Connection::SendTargetsReply(const std::string& which) const {
  std::string reply;
  if (!allowed_) return reply;  // a refused initiator learns of no target
  const bool all = which == "All";
  if (!all && !(which.empty() && !discovery_) && !SameName(which, ctx_.settings.target_name)) {
    return reply;
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  std::string address = ctx_.settings.ip;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    char host[64] = {};
    if (local.ss_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, host, sizeof host);
      address = host;
    } else if (local.ss_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, host, sizeof host);
      address = host;
    }
  }
  AppendKey(reply, "TargetName", ctx_.settings.target_name);
  AppendKey(
      reply, "TargetAddress",
      HostPortText(address, ctx_.settings.port) + "," + std::to_string(ctx_.settings.portal_group));
  return reply;
}

bool Connection::OnText(const Bhs& bhs) {
  if (!ReadDataToScratch(bhs)) return false;
  if (!AcceptCmdSn(bhs)) return true;
  const auto keys = ParseTextData(stream_.data());
  if (!keys) return SendReject(bhs, reject::kProtocolError);
  std::string reply;
  for (const auto& kv : *keys) {
    if (kv.key == "SendTargets") {
      reply += SendTargetsReply(kv.value);
    } else if (!NegotiateKey(kv, NegotiationPhase::kFullFeature, ctx_.limits, params_, reply)) {
      AppendKey(reply, kv.key, "Reject");
    }
  }
  Bhs r;
  r.Reset(op::kTextResponse, 0x80);
  r.set_itt(bhs.itt());
  r.set_ttt(kReservedTag);
  StampCounters(r, true);
  return Send(r, reinterpret_cast<const std::uint8_t*>(reply.data()),
              static_cast<std::uint32_t>(reply.size()));
}

bool Connection::OnTaskManagement(const Bhs& bhs) {
  const std::uint32_t cmd_sn = bhs.cmd_sn();
  if (!AcceptCmdSn(bhs)) return true;
  const std::uint8_t function = bhs.tmf_function();
  const auto lun = DecodeLun(bhs.lun());
  const bool lun_ok = lun && *lun == ctx_.settings.lun;
  std::uint8_t result = 0;  // function complete
  const char* name = "unknown";
  auto drop_tasks = [&](bool only_lun) {
    std::erase_if(tasks_, [&](const auto& t) { return !only_lun || t->lun == *lun; });
  };
  switch (function) {
    case 1: {  // ABORT TASK
      name = "abort task";
      const std::uint32_t rtt = bhs.referenced_task_tag();
      if (FindTask(rtt) != nullptr) {
        FinishTask(rtt);
      } else {
        const std::uint32_t ref = bhs.ref_cmd_sn();
        // A command not received yet counts as received and aborted: its CmdSN is used up, so
        // the command is dropped as a duplicate when it comes. One already answered does not
        // exist any more.
        const bool pending =
            !SnLess(ref, exp_cmd_sn_) && SnLess(ref, cmd_sn) && !SnLess(MaxCmdSn(), ref);
        if (pending) {
          if (std::find(aborted_cmd_sns_.begin(), aborted_cmd_sns_.end(), ref) ==
              aborted_cmd_sns_.end()) {
            aborted_cmd_sns_.push_back(ref);
          }
          SkipAbortedCmdSns();
        }
        result = pending ? 0 : 1;
      }
      break;
    }
    case 2:  // ABORT TASK SET
    case 4:  // CLEAR TASK SET
      name = function == 2 ? "abort task set" : "clear task set";
      if (!lun_ok) {
        result = 2;
      } else {
        drop_tasks(true);
      }
      break;
    case 3:  // CLEAR ACA: ACA is never established
      name = "clear aca";
      if (!lun_ok) result = 2;
      break;
    case 5:  // LOGICAL UNIT RESET
      name = "lun reset";
      if (!lun_ok) {
        result = 2;
      } else {
        drop_tasks(true);
        ctx_.lun.Reset(nexus_);
      }
      break;
    case 6:  // TARGET WARM RESET
    case 7:  // TARGET COLD RESET
      name = function == 6 ? "target warm reset" : "target cold reset";
      drop_tasks(false);
      ctx_.lun.Reset(nexus_);
      break;
    case 8:  // TASK REASSIGN: needs a higher error recovery level
      name = "task reassign";
      result = 4;
      break;
    default:
      result = 5;
      break;
  }
  ctx_.console.Line(kEvents, std::string("task management from ") + initiator_name_ + ": " + name +
                                 " -> " + std::to_string(result));
  Bhs r;
  r.Reset(op::kTaskManagementResponse, 0x80);
  r.set_response(result);
  r.set_itt(bhs.itt());
  StampCounters(r, true);
  if (!Send(r, nullptr, 0)) return false;
  if (function == 7 && result == 0) {
    // A cold reset ends every session, this one included.
    ctx_.sessions.DropAllExcept(this);
    return false;
  }
  return true;
}

bool Connection::OnLogout(const Bhs& bhs) {
  AcceptCmdSn(bhs);
  const std::uint8_t reason = bhs.logout_reason();
  std::uint8_t result = 0;
  if (reason == 1 && bhs.cid() != cid_) result = 1;  // no such connection
  if (reason == 2) result = 2;                       // recovery is not supported
  if (reason > 2) {
    SendReject(bhs, reject::kProtocolError);
    return true;
  }
  Bhs r;
  r.Reset(op::kLogoutResponse, 0x80);
  r.set_response(result);
  r.set_itt(bhs.itt());
  StampCounters(r, true);
  r.set_time2wait(static_cast<std::uint16_t>(params_.default_time2wait));
  r.set_time2retain(static_cast<std::uint16_t>(params_.default_time2retain));
  if (!Send(r, nullptr, 0)) return false;
  if (result != 0) return true;
  ctx_.console.Line(kEvents,
                    std::string("logout: initiator ") + initiator_name_ +
                        (discovery_ ? " (discovery)" : ", session " + std::to_string(tsih_)));
  return false;  // the connection ends after a successful logout
}

}  // namespace vandelor::iscsi
