#include "iscsi/session/login.h"

#include <algorithm>
#include <utility>

#include "iscsi/console.h"
#include "iscsi/pdu/codec.h"
#include "iscsi/pdu/text_codec.h"

namespace vandelor::iscsi {
namespace {

// Login texts larger than this are not ours to buffer.
constexpr std::uint32_t kMaxLoginText = 65536;

bool Offers(std::string_view methods, std::string_view method) {
  for (;;) {
    const auto comma = methods.find(',');
    if (methods.substr(0, comma) == method) return true;
    if (comma == std::string_view::npos) return false;
    methods.remove_prefix(comma + 1);
  }
}

// Keys only a target sends: an initiator offering them gets Irrelevant.
bool IsTargetsKey(std::string_view key) {
  return key == "TargetAlias" || key == "TargetAddress" || key == "TargetPortalGroupTag" ||
         key == "SendTargets";
}

// Keys without which the login cannot go on as asked: an unusable value refuses it.
bool IsSessionNamingKey(std::string_view key) {
  return key == "InitiatorName" || key == "TargetName" || key == "SessionType" ||
         key == "AuthMethod" || key.starts_with("CHAP_");
}

}  // namespace

LoginReply RefuseLogin(std::uint8_t detail, std::string reason) {
  return RefuseLogin(login_status::kInitiatorError, detail, std::move(reason));
}

LoginReply RefuseLogin(std::uint8_t status_class, std::uint8_t detail, std::string reason) {
  LoginReply r;
  r.kind = LoginReply::Kind::kRefuse;
  r.status_class = status_class;
  r.status_detail = detail;
  r.reason = std::move(reason);
  return r;
}

std::string LoginNegotiation::initiator_port() const {
  return LowerCase(initiator_name_) + "," + IsidText(isid_);
}

std::string LoginNegotiation::session_key() const {
  return initiator_port() + "," + LowerCase(host_ ? host_->target_name : target_asked_);
}

const AllowedHost& LoginNegotiation::Credentials() const {
  static const AllowedHost kNobody;
  if (host_) return *host_;
  // No entry of its own: the first with a secret, whose CHAP name it cannot give, or with
  // none a login that leads nowhere (a discovery session that is shown nothing).
  for (const AllowedHost& h : policy_.access) {
    if (!h.target_secret.empty()) return h;
  }
  return policy_.access.empty() ? kNobody : policy_.access.front();
}

std::optional<LoginReply> LoginNegotiation::CheckHeader(const Bhs& request) {
  const std::uint32_t length = request.data_segment_length();
  if (length > kMaxLoginText || pending_.size() + length > kMaxLoginText) {
    return RefuseLogin(login_status::kMiscellaneous,
                       "login text longer than " + std::to_string(kMaxLoginText) + " bytes");
  }
  if (!started_) {
    started_ = true;
    if (request.version_min() > 0) {
      return RefuseLogin(login_status::kUnsupportedVersion,
                         "no iSCSI version in common (it needs at least " +
                             std::to_string(request.version_min()) + ")");
    }
    isid_ = request.isid();
    cid_ = request.cid();
    tsih_ = request.tsih();
  } else if (isid_ != request.isid()) {
    return RefuseLogin(login_status::kMiscellaneous, "the ISID changed during the login");
  }
  return CheckStages(request);
}

std::optional<LoginReply> LoginNegotiation::CheckStages(const Bhs& request) {
  const LoginStage csg = request.csg();
  const LoginStage nsg = request.nsg();
  // No login request is sent from the full feature phase: CSG 3 is never valid, with or
  // without the T bit.
  if (csg == LoginStage::kReserved || csg == LoginStage::kFullFeature || csg < stage_ ||
      (request.transit() && (nsg == LoginStage::kReserved || nsg <= csg))) {
    return RefuseLogin(login_status::kMiscellaneous,
                       "a login stage out of order (flags " + HexText(request.flags()) + ")");
  }
  if (request.continue_text() && request.transit()) {
    return RefuseLogin(
        login_status::kMiscellaneous,
        "a login request with both the C and the T bit (flags " + HexText(request.flags()) + ")");
  }
  if ((answer_.pending() || transit_owed_) &&
      (request.data_segment_length() != 0 || request.continue_text() || csg != answer_end_.csg)) {
    // The initiator asks for each part of a long answer with an empty request of its stage.
    return RefuseLogin(login_status::kMiscellaneous,
                       "a login request with text, or of another stage, while the target's "
                       "answer was still coming");
  }
  stage_ = csg;
  return std::nullopt;
}

LoginReply LoginNegotiation::Step(const Bhs& request, std::span<const std::uint8_t> text) {
  if (answer_.pending() || transit_owed_) return NextPart(request);
  pending_.append(reinterpret_cast<const char*>(text.data()), text.size());
  if (request.continue_text()) {
    LoginReply ack;
    ack.kind = LoginReply::Kind::kAcknowledge;
    ack.csg = request.csg();
    return ack;
  }
  LoginReply reply = Answer(request);
  if (reply.kind == LoginReply::Kind::kRefuse) return reply;
  return CutToLimit(std::move(reply), request);
}

LoginReply LoginNegotiation::CutToLimit(LoginReply reply, const Bhs& request) {
  if (reply.keys.size() <= LoginLimit()) return reply;
  answer_.Start(std::move(reply.keys));
  answer_end_ = std::move(reply);
  return NextPart(request);
}

LoginReply LoginNegotiation::NextPart(const Bhs& request) {
  bool more = false;
  std::string keys = answer_.pending() ? answer_.Next(LoginLimit(), more) : std::string();
  LoginReply part;
  if (more) {
    // Not the last part: no transit yet (a response with the C bit may not have the T bit).
    part.csg = answer_end_.csg;
    part.continue_text = true;
  } else if (answer_end_.transit && !request.transit()) {
    // The target may not move on in answer to a request that does not: the last part goes
    // without the T bit, and the decided answer waits for an empty request that has it.
    part.csg = answer_end_.csg;
    transit_owed_ = true;
  } else {
    transit_owed_ = false;
    part = std::exchange(answer_end_, LoginReply{});
  }
  part.keys = std::move(keys);
  return part;
}

std::uint32_t LoginNegotiation::LoginLimit() const {
  // The protocol's default holds during login; an initiator that declares less gets less.
  return std::min(kLoginMaxRecvDataSegmentLength, params_.initiator_max_recv_data_segment_length);
}

LoginReply LoginNegotiation::Answer(const Bhs& request) {
  LoginReply reply;
  reply.csg = request.csg();
  const auto keys =
      ParseTextData({reinterpret_cast<const std::uint8_t*>(pending_.data()), pending_.size()});
  pending_.clear();
  if (!keys) return RefuseLogin(login_status::kMiscellaneous, "malformed login text");
  chap_keys_.clear();
  auth_method_.reset();
  for (const auto& kv : *keys) {
    if (auto refusal = AnswerKey(kv, reply.keys)) return *refusal;
  }
  if (auto refusal = CheckIdentity()) return *refusal;
  // The secrets, and whether CHAP is needed, are the host's: known once the names are.
  if (auth_method_) {
    if (auto refusal = AnswerAuthMethod(*auth_method_, reply.csg, reply.keys)) return *refusal;
  }
  if (auto refusal = CheckContinuedSession()) return *refusal;
  if (auto refusal = AnswerChap(reply.keys)) return *refusal;
  bool may_transit = request.transit();
  if (auto refusal = CheckAuthenticated(request, may_transit)) return *refusal;
  DeclareOurKeys(reply.csg, reply.keys);
  if (may_transit) {
    reply.transit = true;
    reply.nsg = request.nsg();
  }
  if (reply.transit && reply.nsg == LoginStage::kFullFeature) {
    reply.kind = LoginReply::Kind::kComplete;
    FinishNegotiation(params_);
  }
  return reply;
}

std::optional<LoginReply> LoginNegotiation::AnswerKey(const KeyValue& kv, std::string& reply) {
  if (const std::size_t limit = MaxValueLength(kv.key); kv.value.size() > limit) {
    // A name or value past what the protocol allows is not taken, kept or shown whole.
    if (IsSessionNamingKey(kv.key)) {
      return RefuseLogin(login_status::kMiscellaneous,
                         ShortText(kv.key) + " of " + std::to_string(kv.value.size()) +
                             " bytes, longer than the " + std::to_string(limit) + " allowed");
    }
    AppendKey(reply, kv.key, "Reject");
    return std::nullopt;
  }
  if (kv.key == "InitiatorName") {
    if (initiator_name_.empty()) initiator_name_ = kv.value;
  } else if (kv.key == "InitiatorAlias") {
    // declarative, nothing to answer
  } else if (kv.key == "SessionType") {
    if (kv.value != "Discovery" && kv.value != "Normal") {
      return RefuseLogin(login_status::kMiscellaneous, "unknown SessionType " + kv.value);
    }
    discovery_ = kv.value == "Discovery";
  } else if (kv.key == "TargetName") {
    target_asked_ = kv.value;
  } else if (kv.key == "AuthMethod") {
    auth_method_ = kv;
  } else if (IsChapKey(kv.key)) {
    chap_keys_.push_back(kv);  // answered together, once all of the request is known
  } else if (IsTargetsKey(kv.key)) {
    AppendKey(reply, kv.key, "Irrelevant");
  } else if (!NegotiateKey(kv, NegotiationPhase::kLogin, policy_.limits, params_, reply)) {
    AppendKey(reply, kv.key, "NotUnderstood");
  }
  return std::nullopt;
}

std::optional<LoginReply> LoginNegotiation::AnswerAuthMethod(const KeyValue& kv, LoginStage csg,
                                                             std::string& reply) {
  if (csg != LoginStage::kSecurity) {
    return RefuseLogin(login_status::kAuthenticationFailure,
                       "it asks for authentication " + kv.value + " outside the security stage");
  }
  const AllowedHost& credentials = Credentials();
  if (credentials.target_secret.empty()) {
    if (!Offers(kv.value, "None")) {
      return RefuseLogin(login_status::kAuthenticationFailure,
                         "it asks for authentication " + kv.value +
                             ", but no target_pwd is set: only None is served");
    }
    AppendKey(reply, "AuthMethod", "None");
    return std::nullopt;
  }
  if (!Offers(kv.value, "CHAP")) {
    return RefuseLogin(
        login_status::kAuthenticationFailure,
        "it offers AuthMethod " + kv.value + ", but target_pwd is set: CHAP is required");
  }
  if (!chap_) {
    chap_.emplace(ChapConfig{credentials.initiator_name, credentials.target_name,
                             credentials.target_secret, credentials.initiator_secret,
                             policy_.chap_gate});
  }
  AppendKey(reply, "AuthMethod", "CHAP");
  return std::nullopt;
}

std::optional<LoginReply> LoginNegotiation::AnswerChap(std::string& reply) {
  if (chap_keys_.empty()) return std::nullopt;
  if (!chap_ || stage_ != LoginStage::kSecurity) {
    return RefuseLogin(login_status::kAuthenticationFailure,
                       chap_keys_.front().key + " without AuthMethod CHAP");
  }
  const auto step = chap_->Step(chap_keys_, reply);
  if (step.outcome == ChapExchange::Outcome::kFailed) {
    return RefuseLogin(login_status::kAuthenticationFailure, step.reason);
  }
  if (step.outcome == ChapExchange::Outcome::kNotNow) {
    // A target error, not an authentication failure: initiators try again after a while
    // rather than giving up on the secret they hold.
    return RefuseLogin(login_status::kTargetError, login_status::kServiceUnavailable, step.reason);
  }
  return std::nullopt;
}

std::optional<LoginReply> LoginNegotiation::CheckAuthenticated(const Bhs& request,
                                                               bool& may_transit) {
  if (Credentials().target_secret.empty() || (chap_ && chap_->authenticated())) {
    return std::nullopt;
  }
  if (request.csg() != LoginStage::kSecurity) {
    return RefuseLogin(login_status::kAuthenticationFailure,
                       "it skipped authentication, but target_pwd is set: CHAP is required");
  }
  if (request.transit() && !chap_) {
    return RefuseLogin(login_status::kAuthenticationFailure,
                       "it offers no AuthMethod, but target_pwd is set: CHAP is required");
  }
  // The exchange goes on: the initiator may not leave the security stage yet.
  may_transit = false;
  return std::nullopt;
}

std::string LoginNegotiation::authentication() const {
  if (!chap_ || !chap_->authenticated()) return "";
  return std::string(", CHAP ") +
         (chap_->algorithm() == ChapAlgorithm::kSha256 ? "SHA-256" : "MD5") +
         (chap_->mutual() ? " mutual" : "");
}

std::optional<LoginReply> LoginNegotiation::CheckIdentity() {
  if (initiator_name_.empty()) {
    return RefuseLogin(login_status::kMissingParameter, "no InitiatorName given");
  }
  if (allowed_) return std::nullopt;  // named in an earlier request
  if (!discovery_) {
    if (target_asked_.empty()) {
      return RefuseLogin(login_status::kMissingParameter, "no TargetName given");
    }
    std::string names;  // of the initiators the target lets in
    bool target_found = false;
    for (const AllowedHost& h : policy_.access) {
      if (!SameName(target_asked_, h.target_name)) continue;
      target_found = true;
      if (SameName(initiator_name_, h.initiator_name)) {
        host_ = h;
        break;
      }
      names += (names.empty() ? "" : ", ") + h.initiator_name;
    }
    if (!target_found) {
      return RefuseLogin(login_status::kNotFound, "target " + target_asked_ + " not found");
    }
    if (!host_) {
      return RefuseLogin(login_status::kAuthorizationFailure,
                         "initiator " + initiator_name_ + " is not allowed (only " + names + ")");
    }
  } else {
    // A discovery session of another initiator goes on, and is shown no target.
    for (const AllowedHost& h : policy_.access) {
      if (SameName(initiator_name_, h.initiator_name)) {
        host_ = h;
        break;
      }
    }
  }
  allowed_ = host_.has_value();
  return std::nullopt;
}

std::optional<LoginReply> LoginNegotiation::CheckContinuedSession() {
  // A non-zero TSIH asks to continue a session over a new connection. With one connection
  // per session that replaces the old connection, so the session must be this initiator
  // port's own.
  if (tsih_ != 0 &&
      (discovery_ || !policy_.session_exists || !policy_.session_exists(session_key(), tsih_))) {
    return RefuseLogin(login_status::kSessionDoesNotExist,
                       "session " + std::to_string(tsih_) + " does not exist");
  }
  return std::nullopt;
}

void LoginNegotiation::DeclareOurKeys(LoginStage csg, std::string& reply) {
  if (!discovery_ && !sent_portal_group_) {
    AppendKey(reply, "TargetPortalGroupTag",
              std::to_string(host_ ? host_->portal_group : std::uint16_t{1}));
    sent_portal_group_ = true;
  }
  if (csg == LoginStage::kOperational && !declared_limits_) {
    AppendKey(reply, "MaxRecvDataSegmentLength",
              std::to_string(policy_.limits.max_recv_data_segment_length));
    declared_limits_ = true;
  }
}

}  // namespace vandelor::iscsi
