// The login phase (RFC 7143, 6) as a step function: each request's header and text go in,
// the response's stages, keys and status (with the reason of a refusal) come out. Sockets,
// the session table and the device stay the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "iscsi/pdu/bhs.h"
#include "iscsi/session/chap.h"
#include "iscsi/session/continued_text.h"
#include "iscsi/session/negotiation.h"

namespace vandelor::iscsi {

// One initiator allowed into one target, with its own CHAP secrets.
struct AllowedHost {
  std::string target_name;
  std::uint16_t portal_group = 1;
  std::string initiator_name;
  // CHAP secrets: with target_secret set, no session begins before the initiator proves it
  // knows it; initiator_secret (may be empty) answers an initiator that asks the target to
  // prove itself.
  std::string target_secret;
  std::string initiator_secret;
};

// Who may log in to what.
struct LoginPolicy {
  // The targets served where the initiator connected, and who may use each; a target is
  // there by its hosts.
  std::vector<AllowedHost> access;
  TargetLimits limits;
  // Whether the session key (see LoginNegotiation::session_key) holds session `tsih`.
  std::function<bool(const std::string& initiator_port, std::uint16_t tsih)> session_exists;
  // Paces CHAP answers; nullptr: none.
  ChapGate* chap_gate = nullptr;
};

struct LoginReply {
  enum class Kind {
    kRefuse,       // status_class and status_detail say why; the connection ends
    kAcknowledge,  // the request's text continues in the next one
    kProceed,      // answered (or, with continue_text, a part answered); the login goes on
    kComplete,     // answered; the full feature phase begins after this response
  };
  Kind kind = Kind::kProceed;
  std::uint8_t status_class = login_status::kSuccess;
  std::uint8_t status_detail = 0;
  std::string reason;  // a refusal's, for the console
  bool transit = false;
  // The C bit: `keys` is a part of a longer answer, whose next part the initiator asks for
  // with an empty request.
  bool continue_text = false;
  LoginStage csg = LoginStage::kSecurity;
  LoginStage nsg = LoginStage::kSecurity;
  std::string keys;
};

class LoginNegotiation {
 public:
  explicit LoginNegotiation(LoginPolicy policy) : policy_(std::move(policy)) {}

  // Before a request's text is read: the refusal its header already decides (a text too
  // long to buffer, no version in common, another ISID, stages out of order).
  std::optional<LoginReply> CheckHeader(const Bhs& request);
  // The answer to a request whose header passed CheckHeader, given its text. An answer
  // longer than the initiator takes during login comes in parts (see continue_text).
  LoginReply Step(const Bhs& request, std::span<const std::uint8_t> text);

  bool started() const { return started_; }
  const std::string& initiator_name() const { return initiator_name_; }
  bool discovery() const { return discovery_; }
  bool allowed() const { return allowed_; }
  const Isid& isid() const { return isid_; }
  std::uint16_t tsih() const { return tsih_; }  // as the initiator asked
  std::uint16_t cid() const { return cid_; }
  const SessionParams& params() const { return params_; }
  // The initiator port a normal session belongs to: name and ISID.
  std::string initiator_port() const;
  // What names a session: the initiator port and the target it logged in to.
  std::string session_key() const;
  // The target and host a normal session logged in as, once the login has named them; in a
  // discovery session, the initiator's first entry in the access list, if any.
  const AllowedHost* host() const { return host_ ? &*host_ : nullptr; }
  // How the initiator authenticated: ", CHAP MD5 mutual" and the like; empty without CHAP.
  std::string authentication() const;

 private:
  std::optional<LoginReply> CheckStages(const Bhs& request);
  LoginReply Answer(const Bhs& request);
  // The reply as it goes out: whole, or its first part when its keys are too long.
  LoginReply CutToLimit(LoginReply reply, const Bhs& request);
  LoginReply NextPart(const Bhs& request);
  // The most text one response may carry during login.
  std::uint32_t LoginLimit() const;
  std::optional<LoginReply> AnswerKey(const KeyValue& kv, std::string& reply);
  std::optional<LoginReply> AnswerAuthMethod(const KeyValue& kv, LoginStage csg,
                                             std::string& reply);
  // The entry whose secrets the login is checked against: the host's own, or for an
  // initiator not in the list one that fails it all the same.
  const AllowedHost& Credentials() const;
  std::optional<LoginReply> AnswerChap(std::string& reply);
  // Whether the request may leave the security stage; a refusal when it skips CHAP.
  std::optional<LoginReply> CheckAuthenticated(const Bhs& request, bool& may_transit);
  std::optional<LoginReply> CheckIdentity();
  std::optional<LoginReply> CheckContinuedSession();
  void DeclareOurKeys(LoginStage csg, std::string& reply);

  LoginPolicy policy_;
  bool started_ = false;
  LoginStage stage_ = LoginStage::kSecurity;  // moves forward only
  std::string pending_;                       // text continued over several requests
  OutgoingText answer_;                       // the rest of an answer sent in parts
  LoginReply answer_end_;                     // that answer's stages and kind, for its last part
  // Its text is all sent, but the stage change waits for a request with the T bit.
  bool transit_owed_ = false;
  std::string initiator_name_;
  std::string target_asked_;
  bool discovery_ = false;
  bool allowed_ = false;
  bool declared_limits_ = false;
  bool sent_portal_group_ = false;
  Isid isid_{};
  std::uint16_t tsih_ = 0;
  std::uint16_t cid_ = 0;
  SessionParams params_;
  std::optional<ChapExchange> chap_;     // once the initiator chose CHAP
  std::vector<KeyValue> chap_keys_;      // of the request in hand
  std::optional<KeyValue> auth_method_;  // of the request in hand, answered once names are known
  std::optional<AllowedHost> host_;
};

// A refusal with its status detail (class: initiator error) and reason.
LoginReply RefuseLogin(std::uint8_t detail, std::string reason);
// The same with a status class of its own.
LoginReply RefuseLogin(std::uint8_t status_class, std::uint8_t detail, std::string reason);

}  // namespace vandelor::iscsi
