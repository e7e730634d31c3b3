#include "iscsi/connection.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>

#include "iscsi/pdu/codec.h"
#include "iscsi/pdu/text_codec.h"
#include "iscsi/session/discovery.h"

namespace vandelor::iscsi {
namespace {

// How often R2Ts waiting for write memory look for it again.
constexpr std::chrono::milliseconds kMemoryRetry{10};
// A session this quiet gives its spare buffers back.
constexpr std::chrono::milliseconds kIdleRelease{1000};

std::string Seconds(std::chrono::milliseconds t) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(t.count()) / 1000.0);
  return text;
}

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

LoginPolicy PolicyOf(const TargetContext& ctx, const Served& served, const ListenAddress& address,
                     ChapGate* chap_gate) {
  LoginPolicy p;
  p.access = served.AccessAt(address);
  p.limits = ctx.limits;
  p.session_exists = [&sessions = ctx.sessions](const std::string& key, std::uint16_t tsih) {
    return sessions.HasSession(key, tsih);
  };
  if (ctx.chap_throttle != nullptr) p.chap_gate = chap_gate;
  return p;
}

std::string HexTag(std::uint16_t tag) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", tag);
  return text;
}

}  // namespace

std::optional<EndLine> DescribeEnd(const ConnectionEnd& end) {
  using Ending = PduStream::Ending;
  const std::string name = ShortText(end.initiator);
  std::string who;
  if (!end.logged_in) {
    who = end.peer + (name.empty() ? "" : " (" + name + ")");
  } else if (end.discovery) {
    who = "discovery session of " + name + " (" + end.peer + ")";
  } else {
    who = "session " + std::to_string(end.session) + " of " + name + " (" + end.peer + ")";
  }
  const Timeouts limits = end.timeouts != nullptr ? *end.timeouts : Timeouts{};
  switch (end.ending) {
    case Ending::kNone:
      return std::nullopt;
    case Ending::kPeerClosed:
    case Ending::kPeerReset:
      // A login given up (a port probe, a refused initiator trying again) is no news.
      if (!end.logged_in) return std::nullopt;
      return EndLine{
          who + (end.ending == Ending::kPeerClosed ? " closed" : " reset") + " by the initiator",
          kEvents, std::nullopt};
    case Ending::kReadDeadline:
      if (!end.logged_in) {
        return EndLine{"login from " + who + " not finished in time; connection closed", kEvents,
                       Repeated::kRefusedLogin};
      }
      return EndLine{who + " idle too long; closed", kEvents, std::nullopt};
    case Ending::kPduStalled:
      return EndLine{who + " sent part of a PDU and nothing more for " + Seconds(limits.pdu) +
                     " s; connection closed"};
    case Ending::kSendStalled:
      return EndLine{who + " took none of the target's data for " + Seconds(limits.send) +
                     " s; connection closed"};
    case Ending::kNoTcpAnswer:
      // Keepalive in practice: a peer that vanished with data of ours unacknowledged meets a
      // ping's or the send limit long before TCP gives up retransmitting.
      return EndLine{who + " did not answer TCP keepalive or retransmissions; connection closed"};
    case Ending::kFailed:
      return EndLine{"error: the connection with " + who + " failed (" + std::strerror(end.error) +
                     "); closed"};
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Plumbing

Connection::Connection(int fd, std::string peer, TargetContext& context, ListenAddress address)
    : fd_(fd),
      peer_(std::move(peer)),
      ctx_(context),
      address_(std::move(address)),
      served_(context.registry.Current()),
      stream_(fd),
      login_(PolicyOf(context, *served_, address_, &chap_pacing_)),
      memory_(context.write_memory != nullptr
                  ? std::make_unique<SessionMemory>(*context.write_memory)
                  : nullptr),
      path_(*this, window_, context.console, memory_.get()) {
  ctx_.sessions.Add(this);
}

Connection::~Connection() {
  // Commands still with the device end first; their answers go nowhere.
  // The memory goes back before the session leaves the table, so a login that replaces it
  // finds it free. Here rather than at the end of Run, so that a connection ended by an
  // exception gives it back as well.
  path_.Close();
  if (proven_ && ctx_.metrics) ctx_.metrics->SessionEnded();
  // The device hears the nexus leave before a session that replaces it may log in.
  if (host_sessions_) host_sessions_->Leave(this);
  if (nexus_open_) {
    try {
      luns_->NexusLoggedOut(nexus_);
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
  path_.Abandon();
  stopping_ = true;
  shutdown(fd_, SHUT_RDWR);
}

PduStream::Result Connection::ReadHeader() {
  const auto result = stream_.ReadHeader(request_);
  if (result == PduStream::Result::kDigestError) {
    ctx_.console.Limited(kErrorsOnly, Repeated::kPeerError,
                         "error: header digest mismatch from " + peer_ + ", connection closed");
  }
  if (result == PduStream::Result::kOk && ctx_.console.Shows(kPdus)) {
    ctx_.console.Line(kPdus, "pdu in  " + DescribeBhs(request_));
  }
  return result;
}

bool Connection::ReadData(std::uint8_t* dest) {
  const auto result = dest != nullptr ? stream_.ReadData(dest) : stream_.ReadData();
  if (result == PduStream::Result::kDigestError) {
    ctx_.console.Limited(kErrorsOnly, Repeated::kPeerError,
                         "error: data digest mismatch from " + peer_ + ", connection closed");
    // The initiator learns why before the connection ends; there is no recovery below
    // error recovery level 1.
    SendReject(reject::kDataDigestError);
  }
  return result == PduStream::Result::kOk;
}

bool Connection::DropData() {
  return !stream_.data_pending() || ReadData();
}

bool Connection::Send(Bhs& bhs, std::span<const std::uint8_t> data, bool more) {
  // A reply goes out once the PDU it answers is read whole, so a data digest error in that
  // PDU is answered first, and the stream stays in step whatever the handler read.
  if (!DropData()) return false;
  if (data.size() > kMaxDataSegment) {
    // Every answer is cut to the initiator's limit before it gets here; a longer one is a
    // fault of ours, and the 24-bit length field would carry it cut short.
    ctx_.console.Error("error: a PDU of " + std::to_string(data.size()) +
                       " data bytes cannot be sent to " + peer_ + "; connection closed");
    return false;
  }
  const auto length = static_cast<std::uint32_t>(data.size());
  bhs.set_data_segment_length(length);
  if (ctx_.console.Shows(kPdus)) ctx_.console.Line(kPdus, "pdu out " + DescribeBhs(bhs));
  return stream_.Send(bhs, data.data(), length, more);
}

void Connection::Stamp(Bhs& bhs, bool status) {
  bhs.set_stat_sn(status ? stat_sn_++ : stat_sn_);
  StampWindow(bhs);
}

void Connection::StampWindow(Bhs& bhs) {
  OpenWindow();
  bhs.set_exp_cmd_sn(window_.exp_cmd_sn());
  bhs.set_max_cmd_sn(window_.max_cmd_sn());
}

void Connection::OpenWindow() {
  if (window_ready_) path_.OpenWindow(window_);
}

bool Connection::SendReject(std::uint8_t reason, const std::string& why) {
  ctx_.console.Limited(kEvents, Repeated::kPeerError,
                       "error: rejected a PDU from " + login_.initiator_name() + " (opcode " +
                           HexText(request_.opcode()) + ", reason " + HexText(reason) + ")" +
                           (why.empty() ? "" : ": " + why));
  Bhs r;
  r.Reset(op::kReject, flag::kFinal);
  r.set_reject_reason(reason);
  r.set_itt(kReservedTag);
  Stamp(r, true);
  const Bhs rejected = request_;
  return Send(r, rejected.bytes);
}

std::string Connection::LocalAddress() const {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) != 0) return address_.ip;
  char host[64] = {};
  if (local.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, host, sizeof host);
  } else if (local.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, host, sizeof host);
  } else {
    return address_.ip;
  }
  return host;
}

// ---------------------------------------------------------------------------------------------
// The whole life

void Connection::Run() {
  stream_.PrepareSocket();
  stream_.SetLimits(ctx_.timeouts.pdu, ctx_.timeouts.send);
  // The whole login has one deadline, so a peer trickling bytes cannot hold a connection.
  stream_.SetReadDeadline(ctx_.timeouts.login);
  const bool logged_in = Login();
  if (logged_in) {
    stream_.ClearReadDeadline();
    Serve();
  }
  SayWhyEnded(logged_in);
  stream_.Flush();  // the last answers, a logout's or a refusal's
}

// ---------------------------------------------------------------------------------------------
// Login

bool Connection::Login() {
  for (;;) {
    if (stopping_ || ReadHeader() != PduStream::Result::kOk) return false;
    if (request_.opcode() != op::kLogin) {
      ctx_.console.Limited(kErrorsOnly, Repeated::kPeerError,
                           "error: " + peer_ + " sent opcode " + HexText(request_.opcode()) +
                               " before logging in; connection closed");
      return false;
    }
    if (!login_.started()) {
      // The initiator numbers commands from the first request's CmdSN and expects the
      // responses' StatSN from its ExpStatSN.
      window_.Start(request_.cmd_sn());
      stat_sn_ = request_.exp_stat_sn();
    }
    if (auto refusal = login_.CheckHeader(request_)) {
      stream_.ForgetData();  // not read: the connection ends
      return AnswerLogin(*refusal);
    }
    tsih_ = login_.tsih();
    if (!ReadData()) return false;
    const LoginReply reply = login_.Step(request_, stream_.data());
    if (!AnswerLogin(reply)) return false;
    if (reply.kind == LoginReply::Kind::kComplete) return true;
  }
}

bool Connection::ChapPacing::Admit(const std::string& chap_name) {
  if (address_.empty()) address_ = connection_.PeerAddress();
  name_ = chap_name;
  admission_ =
      connection_.ctx_.chap_throttle->Admit(address_, name_, std::chrono::steady_clock::now());
  if (!admission_.check) return false;
  cut_short_ = !connection_.WaitUntil(admission_.at);
  return !cut_short_;
}

void Connection::ChapPacing::Passed() {
  connection_.ctx_.chap_throttle->Passed(address_, name_, admission_,
                                         std::chrono::steady_clock::now());
}

std::string Connection::PeerAddress() const {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  char host[INET6_ADDRSTRLEN] = {};
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return peer_;
  if (peer.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, host, sizeof host);
  } else if (peer.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, host, sizeof host);
  } else {
    return peer_;
  }
  return host;
}

bool Connection::WaitUntil(std::chrono::steady_clock::time_point until) {
  for (;;) {
    if (stopping_) return false;
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    // POLLRDHUP: the peer closed its side; a Drop's shutdown shows as POLLHUP.
    pollfd p{fd_, POLLRDHUP, 0};
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    const int n = poll(&p, 1, static_cast<int>(std::min<std::int64_t>(ms, 1000)));
    if (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return false;
  }
}

// Sends the response; false when the login ends here (refused, or the send failed).
bool Connection::AnswerLogin(const LoginReply& reply) {
  Bhs r;
  r.Reset(op::kLoginResponse, 0);
  r.set_isid(request_.isid());
  r.set_itt(request_.itt());
  if (reply.kind == LoginReply::Kind::kComplete) {
    if (auto refusal = StartSession()) return AnswerLogin(*refusal);
  }
  if (reply.kind == LoginReply::Kind::kRefuse) {
    // A login whose paced CHAP answer was given up because the peer left or the target is
    // stopping was refused by nobody: there is nothing to tell.
    if (chap_pacing_.cut_short()) return false;
    // Shown at every debug level: a refused login is the first thing to look for when an
    // initiator cannot connect. A peer refused again and again gets a few lines, and a count.
    const std::string& name = login_.initiator_name();
    ctx_.console.Limited(kErrorsOnly, Repeated::kRefusedLogin,
                         "refused login from " + peer_ +
                             (name.empty() ? "" : " (" + ShortText(name) + ")") + ": " +
                             reply.reason);
    if (ctx_.metrics) ctx_.metrics->LoginRefused(reply.status_class, reply.status_detail);
    Stamp(r, true);
    r.set_login_status(reply.status_class, reply.status_detail);
    Send(r);
    return false;
  }
  r.set_login_stages(reply.transit, reply.csg, reply.nsg);
  r.set_flag(flag::kContinue, reply.continue_text);
  r.set_tsih(tsih_);
  Stamp(r, true);
  if (!Send(r, Bytes(reply.keys))) return false;
  if (reply.kind != LoginReply::Kind::kComplete) return true;
  // Digests cover every PDU after the last login response.
  stream_.SetDigests(params_.header_digest, params_.data_digest);
  const std::string& name = login_.initiator_name();
  if (login_.discovery()) {
    ctx_.console.Line(kEvents, "discovery login from " + peer_ + " (" + name + ")" +
                                   login_.authentication() +
                                   (login_.allowed() ? "" : ": not allowed, shown nothing"));
  } else {
    ctx_.console.Line(kEvents, "login: initiator " + name + " from " + peer_ + ", session " +
                                   std::to_string(tsih_) + " (ISID " + IsidText(login_.isid()) +
                                   ")" + login_.authentication() +
                                   (params_.header_digest ? ", header digest" : "") +
                                   (params_.data_digest ? ", data digest" : ""));
  }
  return true;
}

std::optional<LoginReply> Connection::StartSession() {
  params_ = login_.params();
  const bool discovery = login_.discovery();
  const std::string port =
      discovery ? "discovery," + std::to_string(fd_) + "," + peer_ : login_.session_key();
  const auto tsih =
      ctx_.sessions.Claim(this, port, discovery ? std::uint16_t{0} : tsih_, ctx_.timeouts.login);
  if (!tsih) {
    return RefuseLogin(login_status::kTargetError, login_status::kServiceUnavailable,
                       "an older session of its initiator port did not end in time, or a newer "
                       "login took the port over");
  }
  tsih_ = *tsih;
  window_ready_ = true;
  if (discovery) return std::nullopt;
  // Only after the claim: a session this one replaces has given its memory back by then.
  // Each open window slot may bring one command's unsolicited data.
  const bool unsolicited = params_.immediate_data || !params_.initial_r2t;
  const std::size_t slot_bytes = unsolicited ? params_.first_burst_length : 0;
  if (memory_ && !memory_->Open(kMaxTransferBytes, slot_bytes)) {
    window_ready_ = false;
    return RefuseLogin(login_status::kTargetError, login_status::kOutOfResources,
                       "the write memory (" + std::to_string(ctx_.write_memory->budget() / kMiB) +
                           " MiB, vandelor --write-memory) is all reserved by other sessions");
  }
  // The host as the configuration in force has it: one taken out meanwhile lets no one in.
  const AllowedHost& host = *login_.host();
  const ServedHost* served = served_->Find(host.target_name, host.initiator_name);
  if (served == nullptr || !served->sessions->Join(this)) {
    window_ready_ = false;
    return RefuseLogin(login_status::kAuthorizationFailure,
                       "its host entry was taken out of config.xml during the login");
  }
  host_sessions_ = served->sessions;
  luns_ = served->luns;
  // The I_T nexus: the initiator port and the target port it came through.
  nexus_ = std::hash<std::string>{}(port);
  luns_->NexusLoggedIn(nexus_, login_.initiator_name() + ",i,0x" + IsidText(login_.isid()) + "|" +
                                   host.target_name + ",t,0x" + HexTag(host.portal_group));
  nexus_open_ = true;
  path_.Begin({&params_, luns_, nexus_, login_.initiator_name()});
  proven_ = true;
  if (ctx_.metrics) ctx_.metrics->SessionStarted();
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Full feature phase

bool Connection::WaitForPdu(IdlePing& ping) {
  for (;;) {
    // Answers the device finished meanwhile go out before the connection waits for more.
    if (!path_.Pump()) return false;
    if (stopping_) return true;
    const auto now = std::chrono::steady_clock::now();
    const auto due = ping.Next(now);
    if (due.action == IdlePing::Action::kDrop) {
      ctx_.console.Error("initiator " + login_.initiator_name() + " (session " +
                         std::to_string(tsih_) + ", " + peer_ +
                         ") answered no NOP-In ping within " + Seconds(ping.deadline()) +
                         " s; connection closed");
      return false;
    }
    if (due.action == IdlePing::Action::kPing) {
      // Target-initiated: no task (ITT reserved), a tag that asks for an answer, and StatSN
      // not advanced.
      Bhs r;
      r.Reset(op::kNopIn, flag::kFinal);
      r.set_itt(kReservedTag);
      r.set_ttt(ping.Pinged(now));
      Stamp(r, false);
      if (!Send(r)) return false;
      continue;
    }
    // R2Ts waiting for memory are tried again soon, since another session may return some;
    // a session gone quiet gives back the buffers it kept.
    const bool waiting = path_.waiting_for_memory();
    const bool idle_buffers = !waiting && path_.HoldsIdleBuffers();
    auto wait = due.wait;
    if (waiting) wait = std::min(wait, kMemoryRetry);
    if (idle_buffers) wait = std::min(wait, kIdleRelease);
    const auto woke = stream_.WaitReadable(wait, path_.busy() ? path_.wake_fd() : -1);
    if (woke == PduStream::Wait::kReadable) return true;
    if (woke == PduStream::Wait::kWoken) {
      path_.Woken();
      continue;
    }
    if (waiting && !path_.SendWaitingR2ts()) return false;
    if (idle_buffers && wait == kIdleRelease) ReleaseIdleBuffers();
  }
}

void Connection::ReleaseIdleBuffers() {
  path_.ReleaseIdleBuffers();
#ifndef __SANITIZE_ADDRESS__
  // What the allocator keeps of freed memory goes back to the system too. Not under
  // AddressSanitizer, whose own allocator serves every allocation: glibc's has nothing to give
  // back, and trimming its unused arenas from a connection's thread crashed there.
  malloc_trim(0);
#endif
}

bool Connection::Serve() {
  IdlePing ping(ctx_.timeouts.ping_interval, ctx_.timeouts.ping_deadline,
                std::chrono::steady_clock::now());
  // A discovery session has nothing to wait for: one that asks nothing is ended. Only a
  // request (a Text request or a Logout) renews its time, so NOPs cannot keep it, and its
  // connection slot, forever. A normal session may idle as long as it answers the pings.
  if (login_.discovery()) stream_.SetReadDeadline(ctx_.timeouts.discovery_idle);
  for (;;) {
    if (!login_.discovery() && !WaitForPdu(ping)) return false;
    if (ReadHeader() != PduStream::Result::kOk) return false;
    ping.Heard(std::chrono::steady_clock::now());
    const std::uint32_t length = request_.data_segment_length();
    if (length > ctx_.limits.max_recv_data_segment_length) {
      ctx_.console.Limited(kErrorsOnly, Repeated::kPeerError,
                           "error: " + peer_ + " sent a data segment of " + std::to_string(length) +
                               " bytes, more than the " +
                               std::to_string(ctx_.limits.max_recv_data_segment_length) +
                               " declared; connection closed");
      stream_.ForgetData();
      SendReject(reject::kProtocolError);
      return false;
    }
    // Whatever data segment no handler took is read and dropped here.
    if (!Dispatch() || !DropData()) return false;
    if (login_.discovery() && request_.opcode() != op::kNopOut && !answered_refused_) {
      stream_.SetReadDeadline(ctx_.timeouts.discovery_idle);
    }
  }
}

bool Connection::Dispatch() {
  const std::uint8_t opcode = request_.opcode();
  if (login_.discovery() && opcode != op::kText && opcode != op::kLogout && opcode != op::kNopOut) {
    return SendReject(reject::kProtocolError);
  }
  switch (opcode) {
    case op::kScsiCommand:
      return OnScsiCommand();
    case op::kDataOut:
      return path_.OnDataOut(request_);
    case op::kNopOut:
      return OnNopOut();
    case op::kText:
      return OnText();
    case op::kTaskManagement:
      return OnTaskManagement();
    case op::kLogout:
      return OnLogout();
    case op::kSnack:
      return SendReject(reject::kSnackReject);
    case op::kLogin:
      return SendReject(reject::kProtocolError);
    default:
      return SendReject(reject::kCommandNotSupported);
  }
}

void Connection::SayWhyEnded(bool logged_in) {
  // Ended from here (a newer login of its port, a cold reset, the target stopping): whoever
  // ended it has said why.
  if (stopping_) return;
  ConnectionEnd end;
  end.ending = stream_.ending();
  end.error = stream_.ending_error();
  end.logged_in = logged_in;
  end.discovery = login_.discovery();
  end.peer = peer_;
  end.initiator = login_.initiator_name();
  end.session = tsih_;
  end.timeouts = &ctx_.timeouts;
  const auto line = DescribeEnd(end);
  if (!line) return;
  if (line->repeated) {
    ctx_.console.Limited(line->level, *line->repeated, line->text);
  } else {
    ctx_.console.Line(line->level, line->text);
  }
}

bool Connection::AcceptCmdSn() {
  const std::uint32_t cmd_sn = request_.cmd_sn();
  switch (window_.Accept(cmd_sn, request_.immediate())) {
    case CommandWindow::Verdict::kCarryOut:
      return true;
    case CommandWindow::Verdict::kOutOfOrder:
      ctx_.console.Line(kCommands, "ignored command with CmdSN " + std::to_string(cmd_sn) +
                                       ", expected " + std::to_string(window_.exp_cmd_sn()));
      return false;
    case CommandWindow::Verdict::kWindowClosed:
      ctx_.console.Line(kCommands, "ignored command with CmdSN " + std::to_string(cmd_sn) +
                                       " beyond MaxCmdSN " + std::to_string(window_.max_cmd_sn()));
      return false;
  }
  return false;
}

bool Connection::OnScsiCommand() {
  if (!AcceptCmdSn()) return true;
  return path_.OnCommand(request_, stream_.ahs(), stream_.pdu_began());
}

}  // namespace vandelor::iscsi
