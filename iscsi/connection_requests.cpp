// The requests of the full feature phase other than SCSI commands and their data: NOP-Out,
// Text, task management and Logout.
#include <algorithm>

#include "iscsi/connection.h"
#include "iscsi/pdu/codec.h"
#include "iscsi/pdu/text_codec.h"
#include "iscsi/session/discovery.h"

namespace vandelor::iscsi {
namespace {

// How long a refused initiator's discovery session has for its logout after its answer.
constexpr std::chrono::milliseconds kRefusedLogoutGrace{2000};

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

bool Connection::OnNopOut() {
  if (!ReadData()) return false;
  if (!AcceptCmdSn()) return true;
  if (request_.itt() == kReservedTag) return true;  // an answer to our ping, or none wanted
  Bhs r;
  r.Reset(op::kNopIn, flag::kFinal);
  r.set_lun(request_.lun());
  r.set_itt(request_.itt());
  r.set_ttt(kReservedTag);
  Stamp(r, true);
  const auto ping = stream_.data();
  return Send(r, ping.first(std::min<std::size_t>(ping.size(),
                                                  params_.initiator_max_recv_data_segment_length)));
}

bool Connection::OnText() {
  if (!ReadData()) return false;
  if (!AcceptCmdSn()) return true;
  const TextStep step = text_.Receive(request_, stream_.data());
  std::uint32_t limit = params_.initiator_max_recv_data_segment_length;
  switch (step.kind) {
    case TextStep::Kind::kReject:
      return SendReject(step.reject_reason, step.why);
    case TextStep::Kind::kAnswer: {
      const std::string request = text_.TakeRequest();
      const auto keys =
          ParseTextData({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
      if (!keys) return SendReject(reject::kProtocolError, "malformed key=value text");
      // A limit declared in this request holds for its answer too when it is the smaller.
      text_.Answer(AnswerText(*keys));
      limit = std::min(limit, params_.initiator_max_recv_data_segment_length);
      break;
    }
    case TextStep::Kind::kAcknowledge:
    case TextStep::Kind::kNextPart:
      break;
  }
  const TextPart part = text_.NextPart(limit);
  Bhs r;
  r.Reset(op::kTextResponse, 0);
  r.set_final(part.final);
  r.set_flag(flag::kContinue, part.more);
  r.set_itt(request_.itt());
  r.set_ttt(part.ttt);
  Stamp(r, true);
  if (!Send(r, Bytes(part.text))) return false;
  // A refused initiator has been told all it will learn (nothing): its discovery session
  // gets a moment for its logout, and no more, rather than holding a connection slot. Any
  // response starts that moment, so a request sent in endless parts cannot keep the slot.
  if (login_.discovery() && !login_.allowed() && !answered_refused_) {
    answered_refused_ = true;
    stream_.SetReadDeadline(std::min(ctx_.timeouts.discovery_idle, kRefusedLogoutGrace));
  }
  return true;
}

std::string Connection::AnswerText(const std::vector<KeyValue>& keys) {
  const std::vector<PortalInfo> visible = VisibleTargets();
  std::string reply;
  bool answered_send_targets = false;
  for (const auto& kv : keys) {
    if (kv.value.size() > MaxValueLength(kv.key)) {
      AppendKey(reply, kv.key, "Reject");
    } else if (kv.key == "SendTargets") {
      // One answer per request: the same key again would only repeat it.
      if (answered_send_targets) continue;
      answered_send_targets = true;
      reply += SendTargetsReply(kv.value, login_.discovery(), visible);
    } else if (!NegotiateKey(kv, NegotiationPhase::kFullFeature, ctx_.limits, params_, reply)) {
      AppendKey(reply, kv.key, "Reject");
    }
  }
  return reply;
}

namespace {

bool IsWildcard(const std::string& ip) {
  return ip == "0.0.0.0" || ip == "::";
}

// The same target on the other gateways of the images the host sees there: a multipath
// initiator finds every path from one discovery. A peer listening on every address of its
// machine names none the initiator could reach it by, so it is left out.
void AddPeerPortals(const std::string& target, const ServedHost& host,
                    std::vector<PortalInfo>& visible) {
  for (const scsi::GatewayPortState& peer : host.luns->GatewayPorts()) {
    const scsi::GatewayPort& p = peer.port;
    if (peer.here || !SameName(p.target_name, target) || IsWildcard(p.address)) continue;
    const PortalInfo portal{target, p.address, p.port, p.portal_group};
    const bool listed = std::any_of(visible.begin(), visible.end(), [&](const PortalInfo& v) {
      return SameName(v.target_name, target) && v.address == portal.address &&
             v.port == portal.port && v.portal_group == portal.portal_group;
    });
    if (!listed) visible.push_back(portal);
  }
}

}  // namespace

std::vector<PortalInfo> Connection::VisibleTargets() const {
  std::vector<PortalInfo> visible;
  if (!login_.allowed()) return visible;
  // Targets added since the login are named too: the configuration in force, not the one the
  // connection began with.
  const std::shared_ptr<const Served> served = ctx_.registry.Current();
  const std::string here = LocalAddress();
  for (const ServedTarget& t : served->targets) {
    if (!login_.discovery() && !SameName(t.name, login_.host()->target_name)) continue;
    const ServedHost* host = served->Find(t.name, login_.initiator_name());
    if (host == nullptr) continue;
    // A target on every address of the machine is reached where this connection came in.
    visible.push_back({t.name, IsWildcard(t.ip) ? here : t.ip, t.port, t.portal_group});
    AddPeerPortals(t.name, *host, visible);
  }
  return visible;
}

bool Connection::OnTaskManagement() {
  const std::uint32_t cmd_sn = request_.cmd_sn();
  if (!AcceptCmdSn()) return true;
  const std::uint8_t function = request_.tmf_function();
  const auto lun = DecodeLun(request_.lun());
  TmfFacts facts;
  facts.function = function;
  facts.lun_served = lun && luns_ && luns_->Has(*lun);
  if (function == tmf::kAbortTask) {
    facts.task_found = path_.HasTask(request_.referenced_task_tag());
    facts.cmd_sn_ahead = !facts.task_found && window_.AbortAhead(request_.ref_cmd_sn(), cmd_sn);
  }
  const TmfDecision decision = DecideTaskManagement(facts);
  if (!CarryOut(decision, lun.value_or(0))) return false;
  ctx_.console.Line(kEvents, std::string("task management from ") + login_.initiator_name() + ": " +
                                 decision.name + " -> " + std::to_string(decision.response));
  Bhs r;
  r.Reset(op::kTaskManagementResponse, flag::kFinal);
  r.set_response(decision.response);
  r.set_itt(request_.itt());
  Stamp(r, true);
  // Tasks the abort let start begin after the answer, and writes' R2Ts that waited for memory
  // go out.
  if (!Send(r) || !path_.Resume()) return false;
  if (decision.action == TmfAction::kColdResetTarget) {
    // A cold reset ends every session, this one included.
    ctx_.sessions.DropAllExcept(this);
    return false;
  }
  return true;
}

bool Connection::CarryOut(const TmfDecision& decision, std::uint64_t lun) {
  switch (decision.action) {
    case TmfAction::kNone:
    case TmfAction::kAbortAhead:  // already counted by the window
      return true;
    case TmfAction::kAbortTask:
      return path_.AbortTask(request_.referenced_task_tag());
    case TmfAction::kDropLunTasks:
      return path_.AbortLun(lun);
    case TmfAction::kResetLun:
      if (!path_.AbortLun(lun)) return false;
      if (luns_) luns_->ResetLun(lun, nexus_);
      return true;
    case TmfAction::kResetTarget:
    case TmfAction::kColdResetTarget:
      if (!path_.AbortAll()) return false;
      if (luns_) luns_->Reset(nexus_);
      return true;
  }
  return true;
}

bool Connection::OnLogout() {
  AcceptCmdSn();
  const std::uint8_t reason = request_.logout_reason();
  if (reason > logout::kRemoveForRecovery) {
    SendReject(reject::kProtocolError);
    return true;
  }
  std::uint8_t result = logout::kClosed;
  if (reason == logout::kCloseConnection && request_.cid() != login_.cid()) {
    result = logout::kCidNotFound;
  }
  if (reason == logout::kRemoveForRecovery) result = logout::kRecoveryNotSupported;
  Bhs r;
  r.Reset(op::kLogoutResponse, flag::kFinal);
  r.set_response(result);
  r.set_itt(request_.itt());
  Stamp(r, true);
  r.set_time2wait(static_cast<std::uint16_t>(params_.default_time2wait));
  r.set_time2retain(static_cast<std::uint16_t>(params_.default_time2retain));
  if (!Send(r)) return false;
  if (result != logout::kClosed) return true;
  ctx_.console.Line(
      kEvents, std::string("logout: initiator ") + login_.initiator_name() +
                   (login_.discovery() ? " (discovery)" : ", session " + std::to_string(tsih_)));
  return false;  // the connection ends after a successful logout
}

}  // namespace vandelor::iscsi
